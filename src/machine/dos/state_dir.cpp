#include "machine/dos/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/dos/dir_index.h"
#include "machine/dos/link_rename.h"
#include "machine/dos/state_files.h"

namespace machine::dos {

namespace {

// The reach of the files inside (made 0644 less the umask), plus search.
constexpr mode_t kStateDirMode = 0755;
// A state directory made by another process between a look and the mkdir
// is looked at once more.
constexpr int kMakeAttempts = 2;
// The merged file is written under the new one's name with this and the
// process id after it, then renamed over it.
constexpr char kMergeSuffix[] = ".new-";

std::string Reason(int err) { return std::strerror(err); }

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out->append(buf, static_cast<size_t>(r));
  }
}

std::string DirOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  return slash == std::string::npos ? "." : host.substr(0, slash);
}

}  // namespace

bool WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::string StateDirHost(const std::string& dir_host) { return dir_host + "/" + kStateDirName; }

int SyncDirHost(const std::string& dir_host) {
  const int fd = open(dir_host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

int MakeStateDir(const std::string& dir_host, std::string* problem) {
  const std::string host = StateDirHost(dir_host);
  int err = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    struct stat st;
    if (stat(host.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return 0;
      *problem = host + " is not a directory: the hidden state directory goes there (move that file away)";
      return ENOTDIR;
    }
    if (errno != ENOENT) {
      err = errno;
      break;
    }
    const bool fresh = detail::IndexFreshFor(host);
    if (mkdir(host.c_str(), kStateDirMode) == 0) {
      detail::NoteFileChange(host, fresh, true);
      // The files made in it next are only as durable as its own entry.
      (void)SyncDirHost(dir_host);
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  *problem = "cannot make the hidden state directory " + host + " (" + Reason(err) + ")";
  return err;
}

int MoveOldStateFiles(const std::string& dir_host, const std::function<bool(const std::string& name)>& ours,
                      const TakenRule& taken) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir_host.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != kStateDirName && ours(name)) names.push_back(name);
    }
    closedir(d);
  }
  return MoveOldStateFiles(dir_host, names, taken);
}

int MoveOldStateFiles(const std::string& dir_host, const std::vector<std::string>& names, const TakenRule& taken) {
  const std::string state = StateDirHost(dir_host);
  int left = 0;
  bool moved = false;
  for (const std::string& name : names) {
    const std::string from = dir_host + "/" + name;
    const std::string to = state + "/" + name;
    const bool from_fresh = detail::IndexFreshFor(from);
    const bool to_fresh = detail::IndexFreshFor(to);
    const int err = RenameNoReplaceHost(from, to);
    if (err == 0) {
      detail::NoteFileChange(from, from_fresh, false);
      detail::NoteFileChange(to, to_fresh, true);
      moved = true;
    } else if (err == EEXIST && taken && taken(from, to)) {
      detail::NoteFileChange(from, from_fresh, false);
      moved = true;
    } else if (err != ENOENT) {  // gone: another start moved it meanwhile
      ++left;
    }
  }
  if (moved) {
    (void)SyncDirHost(state);
    (void)SyncDirHost(dir_host);
  }
  return left;
}

bool PrependOldLines(const std::string& old_host, const std::string& new_host) {
  const int old_fd = open(old_host.c_str(), O_RDONLY | O_CLOEXEC);
  if (old_fd < 0) return errno == ENOENT;  // gone: nothing is left to merge
  std::string text;
  const bool read_old = ReadAll(old_fd, &text);
  close(old_fd);
  if (!read_old) return false;
  // Its writers append under this lock; one that finds the file replaced
  // after it opens the name again.
  const int new_fd = open(new_host.c_str(), O_RDONLY | O_CLOEXEC);
  if (new_fd < 0) return false;
  std::string own;
  if (flock(new_fd, LOCK_EX) != 0 || !detail::SameFile(new_fd, new_host) || !ReadAll(new_fd, &own)) {
    close(new_fd);
    return false;
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');  // a torn last line ends here
  text += own;
  const std::string merged = new_host + kMergeSuffix + std::to_string(getpid());
  const int out = open(merged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0 && WriteAllTo(out, text) && fsync(out) == 0;
  if (out >= 0) close(out);
  ok = ok && rename(merged.c_str(), new_host.c_str()) == 0;
  close(new_fd);
  if (!ok) {
    unlink(merged.c_str());
    return false;
  }
  // The merged file stands before the old one goes: a stop between the two
  // merges the old lines once more, which repeats entries but loses none.
  (void)SyncDirHost(DirOf(new_host));
  return unlink(old_host.c_str()) == 0 || errno == ENOENT;
}

}  // namespace machine::dos
