// The DOS program's own receive directory in MAILWORK's state directory, one
// per node.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "machine/dos/dos.h"
#include "machine/dos/fold.h"
#include "machine/dos/link_rename.h"
#include "machine/dos/names.h"
#include "machine/dos/state_dir.h"
#include "machine/dosbox/dosbox.h"

namespace machine::dosbox {

namespace {

// How many other names a received file may try when its own is taken.
constexpr int kMaxVariants = 999;

// The name of the file in `dir` that DOS would take for `name`, or empty.
std::string FindFolded(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  const std::string want = dos::UpperName(name);
  std::string found;
  while (dirent* e = readdir(d)) {
    if (dos::UpperName(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::string ReceiveAreaName(std::string_view key) {
  std::string out = kReceiveAreaPrefix;
  for (unsigned char c : key) out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  return key.empty() ? out + "-" : out;
}

ReceiveArea::~ReceiveArea() {
  if (fd_ >= 0) close(fd_);  // the lock goes with it
}

bool ReceiveArea::Open(std::string_view dos_dir, std::string_view key, std::string* problem) {
  const dos::Resolved dir = dos::Resolve(dos_dir);
  if (dir.error != dos::kOk || !dir.exists) {
    *problem = dos::PathProblem(dos_dir, dos::Access::kDirectory);
    if (problem->empty()) *problem = std::string(dos_dir) + " is not there";
    return false;
  }
  dir_host_ = dir.host;
  if (dos::MakeStateDir(dir_host_, problem) != 0) return false;
  host_ = dos::StateDirHost(dir_host_) + "/" + ReceiveAreaName(key);
  if (mkdir(host_.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = "cannot make " + host_ + " (" + std::strerror(errno) + ")";
    return false;
  }
  fd_ = open(host_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    *problem = "cannot open " + host_ + " (" + std::strerror(errno) + ")";
    return false;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *problem = host_ + " is in use by another session with the same node";
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Files nobody took up for a week go.
  if (DIR* d = opendir(host_.c_str())) {
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          now - st.st_mtime > kReceiveAreaKeepSeconds)
        unlinkat(fd_, e->d_name, 0);
    }
    closedir(d);
  }
  return true;
}

std::string ReceiveArea::HandOver(std::string_view name, const std::function<void(const std::string&)>& before_naming) {
  if (fd_ < 0 || name.empty()) return {};
  const std::string own = FindFolded(host_, std::string(name));
  if (own.empty()) return {};
  struct stat st;
  if (stat((host_ + "/" + own).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string wanted = dos::UpperName(name);
  for (int k = 0; k <= kMaxVariants; ++k) {
    const std::string candidate = dos::UpperName(k == 0 ? wanted : dos::VariantName(wanted, k));
    // A name DOS would take for another file is taken, whatever its case.
    if (!FindFolded(dir_host_, candidate).empty()) continue;
    before_naming(candidate);
    const int err = dos::RenameNoReplaceHost(host_ + "/" + own, dir_host_ + "/" + candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return {};
  }
  return {};
}

}  // namespace machine::dosbox
