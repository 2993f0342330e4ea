// Claims in a shared receive directory: lock files held with flock(2) whose
// lines name the files of a running session.
#include "machine/dos/claim.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "machine/dos/dir_index.h"
#include "machine/dos/fold.h"
#include "machine/dos/dos.h"
#include "machine/dos/state_dir.h"

namespace machine::dos {

namespace {

// File systems keep times in steps of up to 2 s (FAT); a file named just
// after a claim began may carry a time up to that much before its start.
constexpr time_t kTimeMarginSeconds = 2;
// Attempts at a fresh name before Make gives up.
constexpr int kMakeAttempts = 100;
constexpr long kNanosPerSecond = 1000000000L;

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// ".palvo-claim-<seconds>.<nanoseconds>-<pid>-<n>": the start is in the name,
// since the lines appended later change the file's own times.
std::string ClaimName(const timespec& start, int n) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%lld.%09ld-%d-%d", kClaimPrefix, static_cast<long long>(start.tv_sec),
                start.tv_nsec, static_cast<int>(getpid()), n);
  return buf;
}

bool ParseStart(std::string_view name, timespec* start) {
  std::string rest(name.substr(sizeof kClaimPrefix - 1));
  char* end = nullptr;
  errno = 0;
  long long sec = std::strtoll(rest.c_str(), &end, 10);
  if (errno != 0 || end == rest.c_str() || *end != '.') return false;
  char* nano_start = end + 1;
  long nsec = std::strtol(nano_start, &end, 10);
  if (end == nano_start || *end != '-' || nsec < 0 || nsec >= kNanosPerSecond) return false;
  start->tv_sec = static_cast<time_t>(sec);
  start->tv_nsec = nsec;
  return true;
}

// The names a claim holds, one a line.
void ReadNames(int fd, std::unordered_set<std::string>* names) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();  // a line being written counts already
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names->insert(UpperName(line));
    pos = end + 1;
  }
}

}  // namespace

Claim::~Claim() { Release(); }

int Claim::Make(std::string_view dos_dir) {
  // The coarse clock is the one the kernel stamps files with.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Make(dos_dir, now);
}

int Claim::Make(std::string_view dos_dir, timespec start) {
  Release();
  Resolved dir = Resolve(dos_dir);
  if (dir.error != kOk) return dir.error;
  if (!dir.exists) return kPathNotFound;
  std::string problem;
  if (const int err = MakeStateDir(dir.host, &problem)) return err == ENOTDIR ? kAccessDenied : ErrnoToDos(err);
  const std::string state = StateDirHost(dir.host);
  static int counter = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string host = state + "/" + ClaimName(start, ++counter);
    bool fresh = detail::IndexFreshFor(host);
    int fd = open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrnoToDos(errno);
    }
    detail::NoteFileChange(host, fresh, true);
    // Someone looking for stale claims may take the new, not yet locked file
    // for one and remove it: then the lock must be on a file of another name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && detail::SameFile(fd, host)) {
      fd_ = fd;
      host_ = host;
      return kOk;
    }
    close(fd);
  }
  return kAccessDenied;
}

int Claim::Add(std::string_view name) {
  if (fd_ < 0) return kFileNotOpen;
  std::string line = std::string(name) + "\n";
  ssize_t w = write(fd_, line.data(), line.size());
  if (w < 0) return ErrnoToDos(errno);
  return static_cast<size_t>(w) == line.size() ? kOk : kDiskWriteFailure;
}

void Claim::Release(bool remove) {
  if (fd_ < 0) return;
  if (remove) detail::RemoveNoted(host_);
  close(fd_);
  fd_ = -1;
  host_.clear();
}

OtherClaims OtherClaims::Survey(std::string_view dos_dir, const Claim* own) {
  OtherClaims seen;
  seen.dos_dir_ = std::string(dos_dir);
  Resolved dir = Resolve(dos_dir);
  if (dir.error != kOk || !dir.exists) return seen;
  const std::string state = StateDirHost(dir.host);
  DIR* d = opendir(state.c_str());
  if (!d) return seen;  // no state directory yet: no claims
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.rfind(kClaimPrefix, 0) != 0) continue;
    std::string host = state + "/" + std::string(name);
    if (own && own->Held() && host == own->HostPath()) continue;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // removed meanwhile
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: its session is over. The name is checked to be
      // still this file's, so that a claim made since is never removed.
      if (detail::SameFile(fd, host)) detail::RemoveNoted(host);
      close(fd);
      continue;
    }
    ++seen.live_;
    ReadNames(fd, &seen.names_);
    close(fd);
    timespec start{};
    if (!ParseStart(name, &start)) {
      seen.start_unknown_ = true;
    } else if (seen.live_ == 1 || Before(start, seen.earliest_)) {
      seen.earliest_ = start;
    }
  }
  closedir(d);
  return seen;
}

bool OtherClaims::MayHold(std::string_view name) const {
  if (names_.count(UpperName(name))) return true;
  // A file gone since it was listed was taken by its session meanwhile.
  Resolved file = Resolve(dos_dir_ + "\\" + std::string(name));
  struct stat st;
  if (file.error != kOk || !file.exists || stat(file.host.c_str(), &st) != 0) return true;
  if (live_ == 0) return false;
  if (start_unknown_) return true;
  timespec since = earliest_;
  since.tv_sec -= kTimeMarginSeconds;
  return !Before(st.st_ctim, since);
}

}  // namespace machine::dos
