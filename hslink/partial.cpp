/*
 * Names the partial files of interrupted transfers and keeps a small identity file beside each
 * one. A partial's name is derived from its FileIdentity, and the identity file's name from the
 * partial's by swapping the prefix, so either leads to the other without an index. The identity
 * file is one text line that ReadIdentity takes back only when it is complete.
 */
#include "hslink/partial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "hslink/proof.h"

namespace hslink {

namespace {

// Bytes of SHA-256 in a partial's name: enough that no two identities meet
// by chance or by design; the identity file settles it all the same.
constexpr size_t kNameDigestBytes = 16;
constexpr size_t kMostIdentityFile = 2048;  // two hex fields of at most 255 bytes and two numbers
constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte gives two digits, high half first (0xA7 becomes "a7"), so the result is 32 characters
// long.
std::string NameDigest(const std::string& who) {
  const Proof md = Sha256(who.data(), who.size());
  std::string out;
  for (size_t i = 0; i < kNameDigestBytes && i < md.size(); ++i) {
    out.push_back(kHexDigits[md[i] >> 4]);
    out.push_back(kHexDigits[md[i] & 15]);
  }
  return out;
}

std::string Path(const std::string& dir, const std::string& partial) { return dir + "/" + IdentityName(partial); }

}  // namespace

// Size and time follow the digest in hex: size 4096 and mtime 256 end the name in "-1000-100". The
// newline between peer and name keeps "AB" + "C" and "A" + "BC" from hashing alike.
std::string PartialName(const FileIdentity& id) {
  char tail[48];
  snprintf(tail, sizeof tail, "-%" PRIx64 "-%" PRIx64, id.size, static_cast<uint64_t>(id.mtime));
  return kPartialPrefix + NameDigest(id.peer + '\n' + id.sent_name) + tail;
}

std::string IdentityName(const std::string& partial) {
  const std::string prefix = kPartialPrefix;
  return kIdentityPrefix + (partial.compare(0, prefix.size(), prefix) == 0 ? partial.substr(prefix.size()) : partial);
}

std::string PartialOf(const std::string& identity) {
  const std::string prefix = kIdentityPrefix;
  return kPartialPrefix + (identity.compare(0, prefix.size(), prefix) == 0 ? identity.substr(prefix.size()) : identity);
}

// Returns 0 or an errno value. A short write counts as ENOSPC; the line it leaves lacks its
// newline, so ReadIdentity refuses it. Nothing is forced to disk until SyncIdentity.
int WriteIdentity(const std::string& dir, const std::string& partial, const FileIdentity& id) {
  const std::string line = std::to_string(id.size) + " " + std::to_string(id.mtime) + " " + HexField(id.sent_name) +
                           " " + HexField(id.peer) + "\n";
  const int fd = open(Path(dir, partial).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t w = write(fd, line.data(), line.size());
  const int err = w < 0 ? errno : (static_cast<size_t>(w) != line.size() ? ENOSPC : 0);
  close(fd);
  return err;
}

int SyncIdentity(const std::string& dir, const std::string& partial) {
  const int fd = open(Path(dir, partial).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // fdatasync works on the file, not on one descriptor's writes, so a fresh read-only descriptor
  // will do. errno is saved before close can change it.
  const int err = fdatasync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

bool ReadIdentity(const std::string& dir, const std::string& partial, FileIdentity* id) {
  const int fd = open(Path(dir, partial).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kMostIdentityFile];
  const ssize_t r = read(fd, buf, sizeof buf);
  close(fd);
  // A full buffer may mean a longer file, and a missing newline a line cut short; both are
  // refused.
  if (r <= 0 || static_cast<size_t>(r) == sizeof buf || buf[r - 1] != '\n') return false;
  std::istringstream in(std::string(buf, static_cast<size_t>(r)));
  std::string sent, peer, extra;
  FileIdentity got;
  // Exactly four fields are accepted. They go into `got` first, so that `*id` stays untouched on
  // failure.
  if (!(in >> got.size >> got.mtime >> sent >> peer) || (in >> extra)) return false;
  if (!FromHexField(sent, &got.sent_name) || !FromHexField(peer, &got.peer)) return false;
  *id = got;
  return true;
}

void RemoveIdentity(const std::string& dir, const std::string& partial) { unlink(Path(dir, partial).c_str()); }

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a == b;
}

}  // namespace hslink
