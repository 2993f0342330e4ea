#include "hslink/store_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hslink/partial.h"
#include "hslink/proof.h"
#include "hslink/store_file.h"
#include "machine/dos/state_dir.h"

namespace hslink {

namespace {

// A temporary file younger than this may be one that another transfer has
// just created and not locked yet.
constexpr int64_t kFreshTemp = 60;

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool EndsWith(const std::string& s, const char* p) {
  const size_t n = std::strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// Of two partials of one name the longer stays, with its data; never in
// place of one a transfer works on (it stays, and the old one too).
bool KeepLonger(const std::string& old_host, const std::string& new_host) {
  struct stat a, b;
  if (stat(old_host.c_str(), &a) != 0) return true;  // gone meanwhile
  const int fd = OpenUnlocked(new_host, O_RDONLY);
  if (fd < 0) return false;
  bool done = false;
  if (fstat(fd, &b) == 0)
    done = a.st_size > b.st_size ? rename(old_host.c_str(), new_host.c_str()) == 0 : unlink(old_host.c_str()) == 0;
  close(fd);
  return done;
}

}  // namespace

int MoveOldFiles(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  return machine::dos::MoveOldStateFiles(
      dir, names, [](const std::string& old_host, const std::string& new_host) {
        const std::string name = new_host.substr(new_host.find_last_of('/') + 1);
        if (name == kRecordName) return machine::dos::PrependOldLines(old_host, new_host);
        if (StartsWith(name, kPartialPrefix)) return KeepLonger(old_host, new_host);
        if (StartsWith(name, kIdentityPrefix)) return unlink(old_host.c_str()) == 0;
        return false;
      });
}

// One that another transfer holds is that transfer's to finish.
std::set<std::string> RollForward(const std::string& dir, ReceivedRecord* record, NameIndex* names,
                                  std::vector<RecoveredFile>* recovered) {
  std::set<std::string> keep;
  for (const auto& e : record->EntriesNaming(names->HiddenNames())) {
    if (!names->Hidden(e.temp)) continue;  // named by an entry before
    const int fd = OpenUnlocked(dir + "/" + e.temp, O_RDWR);
    if (fd < 0) {
      keep.insert(e.temp);
      continue;
    }
    // Only the very file the entry was made for. A file that is not what
    // its entry says never got its name, so the entry speaks for nothing
    // stored: its data did not reach the disk (the machine stopped while a
    // batch was synced), or the partial holds another file by now. The
    // entry is taken back; the file stays a partial.
    struct stat st;
    uint32_t crc = 0;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != e.id.size ||
        !PrefixDigests(fd, e.id.size, nullptr, &crc, nullptr) ||
        crc != e.crc) {
      close(fd);
      RecordEntry back = e;
      back.revoked = true;
      record->Append({back});
      continue;
    }
    const FileDone d = names->Name(0, e.temp, fd, e.name);
    if (!d.ok) {
      keep.insert(e.temp);
      continue;
    }
    keep.erase(e.temp);
    names->Forget(e.temp);
    if (recovered) recovered->push_back({d.name, e.id.sent_name, e.id.size});
  }
  return keep;
}

void Sweep(const std::string& dir, NameIndex* names, const std::set<std::string>& pending, int64_t now) {
  // In order, so that an identity file comes before its partial, which may
  // take it along.
  for (const std::string& name : names->HiddenNames()) {
    const bool partial = StartsWith(name, kPartialPrefix);
    // An identity file whose partial is gone was left by a stop between the two.
    const bool orphan = StartsWith(name, kIdentityPrefix) && !names->Hidden(PartialOf(name));
    const bool temp = StartsWith(name, kTempPrefix) || EndsWith(name, kOldTempSuffix) ||
                      StartsWith(name, std::string(kRecordName) + ".new-") || orphan;
    const std::string path = dir + "/" + name;
    struct stat st;
    if ((!partial && !temp) || pending.count(name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t age = now - static_cast<int64_t>(st.st_mtime);
    if ((partial && age < kPartialAge) || (temp && age < kFreshTemp)) continue;
    const int fd = OpenUnlocked(path, O_RDONLY);
    if (fd < 0) continue;
    unlink(path.c_str());
    if (partial) {
      RemoveIdentity(dir, name);
      names->Forget(IdentityName(name));
    }
    close(fd);
    names->Forget(name);
  }
}

}  // namespace hslink
