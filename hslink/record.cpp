#include "hslink/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "machine/dos/state_dir.h"

namespace hslink {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// A rewrite is due only well past the bounds, so that it is rare.
constexpr size_t kRewriteAt = kRecordEntries + kRecordEntries / 4;
constexpr int64_t kRewriteSlack = 24 * 3600;
constexpr int kReopenTries = 10;

// Opens the record and takes its lock, making sure the lock is on the file
// that stands under the name now (a rewrite may have replaced it).
int OpenLocked(const std::string& path, int flags, int* err) {
  for (int i = 0; i < kReopenTries; ++i) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      *err = errno;
      return -1;
    }
    struct stat a, b;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino)
      return fd;
    close(fd);
  }
  *err = EAGAIN;
  return -1;
}

}  // namespace

std::string HexField(const std::string& s) {
  if (s.empty()) return "-";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool FromHexField(const std::string& h, std::string* out) {
  out->clear();
  if (h == "-") return true;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    const char* a = std::strchr(kHex, h[i]);
    const char* b = std::strchr(kHex, h[i + 1]);
    if (!a || !b || !*a || !*b) return false;
    out->push_back(static_cast<char>((a - kHex) * 16 + (b - kHex)));
  }
  return true;
}

std::string FormatRecordLine(const RecordEntry& e) {
  char head[96];
  snprintf(head, sizeof head, "%" PRId64 " %" PRIu64 " %" PRId64 " %08" PRIx32 " ", e.stored_at, e.id.size,
           e.id.mtime, e.crc);
  return head + e.temp + " " + (e.revoked ? std::string("-") : e.name) + " " + HexField(e.id.sent_name) + " " +
         HexField(e.id.peer) + "\n";
}

bool ParseRecordLine(const std::string& line, RecordEntry* e) {
  char temp[256], name[64], sent[520], peer[520] = "-";
  long long at, mtime;
  unsigned long long size;
  unsigned crc;
  // The sender's name came later: a line without it is from no named peer.
  const int got = sscanf(line.c_str(), "%lld %llu %lld %8x %255s %63s %519s %519s", &at, &size, &mtime, &crc, temp,
                         name, sent, peer);
  if (got != 7 && got != 8) return false;
  e->stored_at = at;
  e->id.size = size;
  e->id.mtime = mtime;
  e->crc = crc;
  e->temp = temp;
  e->name = name;
  e->revoked = e->name == "-";
  return FromHexField(sent, &e->id.sent_name) && FromHexField(peer, &e->id.peer);
}

ReceivedRecord::ReceivedRecord(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/" + kRecordName) {}

ReceivedRecord::~ReceivedRecord() {
  if (read_fd_ >= 0) close(read_fd_);
}

void ReceivedRecord::Add(const RecordEntry& e) {
  if (e.revoked) {
    index_.erase(e.id);
    return;
  }
  index_[e.id] = entries_.size();
  entries_.push_back(e);
}

void ReceivedRecord::ReadFrom(int fd, bool whole) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (whole) {
    entries_.clear();
    index_.clear();
    read_to_ = 0;
    ino_ = st.st_ino;
  }
  if (static_cast<uint64_t>(st.st_size) <= read_to_) return;
  std::string text(static_cast<size_t>(st.st_size) - read_to_, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(read_to_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  // Only whole lines: another transfer may be writing the last one.
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    RecordEntry e;
    if (ParseRecordLine(text.substr(pos, nl - pos), &e)) Add(e);
  }
  read_to_ += pos;
}

bool ReceivedRecord::Load(int64_t now, int* err) {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    entries_.clear();
    index_.clear();
    ino_ = read_to_ = 0;
    if (errno == ENOENT) return true;
    *err = errno;
    return false;
  }
  ReadFrom(fd, true);
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = fd;
  const bool old = !entries_.empty() && entries_.front().stored_at < now - kRecordAge - kRewriteSlack;
  if (entries_.size() > kRewriteAt || old) {
    int e = 0;
    const int wfd = OpenLocked(path_, O_RDWR, &e);
    if (wfd >= 0) {
      Rewrite(wfd, now);
      close(wfd);
    }
  }
  return true;
}

// Keeps the newest entries within the bounds; runs under the file's lock.
// When the new file cannot be written the old one stays as it is.
void ReceivedRecord::Rewrite(int fd, int64_t now) {
  ReadFrom(fd, true);
  // An entry whose temporary file is still there is kept whatever its age:
  // that file is still to be given its name.
  auto pending = [&](const RecordEntry& e) {
    struct stat st;
    return stat((dir_ + "/" + e.temp).c_str(), &st) == 0;
  };
  // Only entries in force: superseded and taken-back ones go.
  const std::vector<RecordEntry> live = Live();
  std::vector<RecordEntry> keep;
  const size_t first_young = live.size() > kRecordEntries ? live.size() - kRecordEntries : 0;
  for (size_t i = 0; i < live.size(); ++i) {
    const RecordEntry& e = live[i];
    if ((i >= first_young && e.stored_at >= now - kRecordAge) || pending(e)) keep.push_back(e);
  }
  std::string text;
  for (const auto& e : keep) text += FormatRecordLine(e);
  const std::string fresh = path_ + ".new-" + std::to_string(getpid());
  const int nfd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nfd < 0) return;
  struct stat st;
  const bool ok = machine::dos::WriteAllTo(nfd, text) && fsync(nfd) == 0 && fstat(nfd, &st) == 0 &&
                  rename(fresh.c_str(), path_.c_str()) == 0;
  close(nfd);
  if (!ok) {
    unlink(fresh.c_str());
    return;
  }
  (void)machine::dos::SyncDirHost(dir_);
  entries_.clear();
  index_.clear();
  for (const auto& e : keep) Add(e);
  ino_ = st.st_ino;
  read_to_ = text.size();
  const int fresh_fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fresh_fd >= 0) {
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = fresh_fd;
  }
}

bool ReceivedRecord::Find(const FileIdentity& id, RecordEntry* out) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st;
  // Grown: another transfer appended. Gone from its name: a rewrite
  // replaced it, or it did not exist yet; then it is opened by name afresh.
  if (read_fd_ >= 0 && fstat(read_fd_, &st) == 0 && st.st_nlink > 0) {
    if (static_cast<uint64_t>(st.st_size) > read_to_) ReadFrom(read_fd_, false);
  } else {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (read_fd_ >= 0) close(read_fd_);
      read_fd_ = fd;
      struct stat now_st;
      ReadFrom(fd, !(fstat(fd, &now_st) == 0 && now_st.st_ino == ino_));
    }
  }
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  *out = entries_[it->second];
  return true;
}

int ReceivedRecord::Append(const std::vector<RecordEntry>& entries, bool sync) {
  if (entries.empty()) return 0;
  std::string text;
  for (const auto& e : entries) text += FormatRecordLine(e);
  int err = 0;
  struct stat before;
  const bool existed = stat(path_.c_str(), &before) == 0;
  const int fd = OpenLocked(path_, O_RDWR | O_APPEND | O_CREAT, &err);  // read: the last byte
  if (fd < 0) return err;
  struct stat st;
  const off_t start = fstat(fd, &st) == 0 ? st.st_size : 0;
  // Nobody else wrote since this side last read it all: the file ends where
  // those lines ended. Otherwise a line torn by an earlier failed write is
  // ended first, so that it swallows none of these.
  bool known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = static_cast<uint64_t>(st.st_ino) == ino_ && static_cast<uint64_t>(start) == read_to_;
  }
  char last = '\n';
  if (!known && start > 0 && pread(fd, &last, 1, start - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
  errno = 0;
  if (!machine::dos::WriteAllTo(fd, text) || (sync && fdatasync(fd) != 0)) {
    err = errno ? errno : EIO;
    if (ftruncate(fd, start) != 0) {
      // Left torn: readers skip it and the next append ends it.
    }
    close(fd);
    return err;
  }
  close(fd);
  if (!existed) (void)machine::dos::SyncDirHost(dir_);
  // What was just written need not be read back, unless a look meanwhile
  // has read it already.
  std::lock_guard<std::mutex> lock(mu_);
  if (known && read_to_ == static_cast<uint64_t>(start) && static_cast<uint64_t>(st.st_ino) == ino_) {
    for (const auto& e : entries) Add(e);
    read_to_ += text.size();
  }
  return 0;
}

std::vector<RecordEntry> ReceivedRecord::Entries() {
  std::lock_guard<std::mutex> lock(mu_);
  return Live();
}

std::vector<RecordEntry> ReceivedRecord::Live() const {
  std::vector<RecordEntry> live;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto it = index_.find(entries_[i].id);
    if (it != index_.end() && it->second == i) live.push_back(entries_[i]);
  }
  return live;
}

}  // namespace hslink
