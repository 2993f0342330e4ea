// Running a child program without a shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "machine/runtime/environment.h"
#include "machine/runtime/runtime.h"

namespace machine {

namespace {

// What the child is given, all of it made before it starts.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const ChildOptions* options;
  int null_in, out;  // stdin and stdout/stderr when output goes to a file, else -1
  int status_write;  // the pipe's end that tells why exec failed
  pid_t parent;
};

// In the child: tells `err` down the pipe and ends.
[[noreturn]] void ChildFailed(const ChildPlan& plan, int err) {
  ssize_t w = write(plan.status_write, &err, sizeof err);
  (void)w;
  _exit(127);
}

// In the child: sets it up and execs, or tells errno down the pipe and ends.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  auto fail = [&](int err) { ChildFailed(plan, err); };
  // The child ends when this process ends, however it ends (SIGKILL too):
  // SIGTERM is its orderly stop. A parent already gone before the request
  // took effect is seen in getppid.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (getppid() != plan.parent) _exit(127);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now;
    if (sig == SIGPIPE ||
        (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN))
      signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const ChildOptions& options = *plan.options;
  if (options.own_session && setsid() < 0) fail(errno);
  if (plan.null_in >= 0) {
    if (dup2(plan.null_in, 0) < 0 || dup2(plan.out, 1) < 0 || dup2(plan.out, 2) < 0) fail(errno);
  }
  // Descriptors this program inherited itself (a call on descriptor 3)
  // are not passed on unless asked for.
  if (options.close_others && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  for (int fd : options.keep_fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  execve(plan.path, plan.argv, plan.envp);
  ChildFailed(plan, errno);
}

// Starts the child with vfork: nothing of this process's memory is copied
// for a child that only execs (a fork cost a busy host a fraction of a
// millisecond a call, with the copy-on-write faults after it). The child
// shares this memory until it execs, so it only makes system calls on what
// was made beforehand, and every signal stays blocked until it has set each
// handler back to the default: no handler of this process runs in it.
pid_t StartChild(const ChildPlan& plan) {
  // What this program wrote comes before what the child writes.
  std::fflush(stdout);
  std::fflush(stderr);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return pid;
}

// Starts the program; the child's pid, or -1 with `*error` (errno) when it
// could not be started. A close-on-exec pipe tells whether exec succeeded.
pid_t Spawn(const std::string& host_path, const std::vector<std::string>& args, const ChildOptions& options,
            int* error) {
  std::vector<std::string> env = MergedEnvironment(options.extra_env, options.unset_env);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(host_path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = EnvironmentPointers(env);

  // Opened before the child starts: it only moves descriptors.
  int null_in = -1, out = -1;
  if (!options.output_path.empty()) {
    null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    out = open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null_in < 0 || out < 0) {
      *error = errno;
      if (null_in >= 0) close(null_in);
      if (out >= 0) close(out);
      return -1;
    }
  }
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }

  const ChildPlan plan{host_path.c_str(), argv.data(), envp.data(), &options, null_in, out, status_pipe[1], getpid()};
  pid_t pid = StartChild(plan);
  if (pid < 0) {
    *error = errno;
    close(status_pipe[0]);
    close(status_pipe[1]);
    if (null_in >= 0) close(null_in);
    if (out >= 0) close(out);
    return -1;
  }
  close(status_pipe[1]);
  if (null_in >= 0) close(null_in);
  if (out >= 0) close(out);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = child_errno;
    return -1;
  }
  return pid;
}

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int RunProgram(const std::string& host_path, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::vector<int>& keep_fds, int* start_error) {
  ChildOptions options;
  options.extra_env = extra_env;
  options.keep_fds = keep_fds;
  int error = 0;
  pid_t pid = Spawn(host_path, args, options, &error);
  if (start_error) *start_error = pid < 0 ? error : 0;
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatus(status);
}

Child::~Child() {
  if (pid_ > 0 && !ended_) {
    // A child left running is stopped and reaped, never left a zombie.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
}

bool Child::Start(const std::string& host_path, const std::vector<std::string>& args, const ChildOptions& options,
                  int* error) {
  int err = 0;
  pid_ = Spawn(host_path, args, options, &err);
  if (pid_ < 0) {
    if (error) *error = err;
    return false;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

bool Child::Ended() {
  if (ended_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    code_ = ExitStatus(status);
  }
  return ended_;
}

int Child::Wait() {
  if (!ended_ && pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return code_;
    }
    ended_ = true;
    code_ = ExitStatus(status);
  }
  return code_;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !Ended()) kill(pid_, sig);
}

std::vector<std::string> SplitSearchPath(std::string_view path) {
  std::vector<std::string> dirs;
  if (path.empty()) return dirs;
  // A directory met again under another name (/bin and /usr/bin on a merged
  // /usr, Debian's default PATH holding both) would be read through again by
  // every search, at a thousand entries each time.
  std::vector<std::pair<dev_t, ino_t>> seen;
  size_t start = 0;
  while (true) {
    size_t colon = path.find(':', start);
    std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (dir.empty()) dir = ".";
    struct stat st;
    const bool known = stat(dir.c_str(), &st) == 0;
    if (!known || std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) == seen.end()) {
      if (known) seen.emplace_back(st.st_dev, st.st_ino);
      dirs.push_back(dir);
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::vector<std::string> FindNamedFiles(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    bool wanted = false;
    for (const auto& n : names)
      if (strcasecmp(e->d_name, n.c_str()) == 0) wanted = true;
    if (!wanted) continue;
    std::string path = dir.empty() ? std::string(".") : dir;
    if (path.back() != '/') path += '/';
    path += e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
  }
  closedir(d);
  return found;
}

bool IsExecutable(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(host_path.c_str(), X_OK) == 0;
}

std::string FindProgram(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& path : FindNamedFiles(dir, names))
    if (IsExecutable(path)) return path;
  return {};
}

}  // namespace machine
