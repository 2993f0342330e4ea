// Running a child program without a shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/runtime/runtime.h"

extern char** environ;

namespace machine {

int RunProgram(const std::string& host_path, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::vector<int>& keep_fds) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extra_env)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& extra : extra_env) env.push_back(extra);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(host_path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A close-on-exec pipe tells the parent whether exec succeeded.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return -1;

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      ssize_t w = write(status_pipe[1], &err, sizeof err);
      (void)w;
      _exit(127);
    };
    // The child ends when this process ends, however it ends (SIGKILL too):
    // SIGTERM is its orderly stop. A parent already gone before the request
    // took effect is seen in getppid.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    for (int fd : keep_fds) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    execve(host_path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  close(status_pipe[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> SplitSearchPath(std::string_view path) {
  std::vector<std::string> dirs;
  if (path.empty()) return dirs;
  size_t start = 0;
  while (true) {
    size_t colon = path.find(':', start);
    std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    dirs.push_back(dir.empty() ? "." : dir);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::string FindProgram(const std::string& dir, const std::vector<std::string>& names) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    bool wanted = false;
    for (const auto& n : names)
      if (strcasecmp(e->d_name, n.c_str()) == 0) wanted = true;
    if (!wanted) continue;
    std::string path = dir.empty() ? std::string(".") : dir;
    if (path.back() != '/') path += '/';
    path += e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      found = path;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace machine
