#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <map>

#include "machine/runtime/environment.h"

namespace {

// Starts `argv` with `in_fd` as standard input, `out_fd` as standard output
// (or options.call_fd as standard input and output) and `err_fd` as standard
// error, in its own process group, in options.cwd.
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int in_fd, int out_fd,
            int err_fd) {
  std::vector<std::string> env = machine::MergedEnvironment(options.env, options.unset);
  std::vector<char*> envp = machine::EnvironmentPointers(env);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(options.call_fd >= 0 ? options.call_fd : in_fd, 0);
    dup2(options.call_fd >= 0 ? options.call_fd : out_fd, 1);
    dup2(err_fd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.uid >= 0 && geteuid() == 0) {
      const auto id = static_cast<uid_t>(options.uid);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

std::string WithoutStamp(const std::string& line) {
  // A stamped line: date, one space, hh:mm:ss, two spaces.
  size_t sp = line.find(' ');
  if (sp != std::string::npos && sp >= 8 && line.size() >= sp + 11 && line[sp + 3] == ':' &&
      line.compare(sp + 9, 2, "  ") == 0)
    return line.substr(sp + 11);
  return line;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out[2], in[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
  if (options.errors_apart && pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = Spawn(argv, options, in[0], out[1], options.errors_apart ? err[1] : out[1]);
  close(out[1]);
  close(in[0]);
  if (err[1] >= 0) close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) {
    ssize_t w = write(in[1], options.input.data(), options.input.size());
    (void)w;
  }
  close(in[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // Read until both ends are closed; a closed one is left out of the poll.
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (p[0].fd < 0 && p[1].fd < 0) break;
    if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    std::string* into[2] = {&result.output, &result.errors};
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
      }
    }
  }
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(argv, options, devnull, out[1], out[1]);
  close(devnull);
  close(out[1]);
  out_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !ended_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

void BackgroundProcess::Pump(double timeout) {
  if (out_ < 0) return;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) return;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  all_.append(buf, static_cast<size_t>(n));
}

bool BackgroundProcess::ReadLine(std::string* line, double timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffer_.erase(0, nl + 1);
      return true;
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    Pump(left);
  }
}

bool BackgroundProcess::Wait(double timeout, int* exit_code) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!ended_) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ended_ = true;
      exit_code_ = -1;
      return false;
    }
    if (out_ >= 0) Pump(std::min(left, 0.05));
    else poll(nullptr, 0, 10);
  }
  for (int i = 0; i < 20 && out_ >= 0; ++i) Pump(0.1);
  if (exit_code) *exit_code = exit_code_;
  return true;
}

void BackgroundProcess::Signal(int sig) {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

std::string BackgroundProcess::Output() {
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    Pump(0);
  }
  return all_;
}

std::vector<int> DescendantsNamed(int root, const std::string& name) {
  // Every process's parent and command name, from /proc/<pid>/stat:
  // "pid (comm) state ppid ...", comm possibly holding spaces or parentheses.
  std::map<int, std::pair<int, std::string>> procs;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      // A process may end while it is read: then it is simply not there.
      const int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      const ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (n <= 0) continue;
      const std::string stat(buf, static_cast<size_t>(n));
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      const int ppid = atoi(stat.c_str() + close + 4);
      procs[static_cast<int>(pid)] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    closedir(d);
  }
  std::vector<int> found;
  for (const auto& [pid, info] : procs) {
    if (info.second != name) continue;
    for (int up = info.first, hops = 0; up > 1 && hops < 64; ++hops) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

namespace {

// A C string in another process's memory, at most `max` bytes.
std::string ReadString(int pid, uint64_t address, size_t max = 4096) {
  std::string out(max, '\0');
  iovec local{out.data(), max}, remote{reinterpret_cast<void*>(address), max};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t end = out.find('\0');
  if (end != std::string::npos) out.resize(end);
  return out;
}

// The new path of a rename about to happen, or empty for any other call.
std::string RenameTarget(int pid, const __ptrace_syscall_info& info) {
  switch (info.entry.nr) {
#ifdef SYS_rename
    case SYS_rename:
      return ReadString(pid, info.entry.args[1]);
#endif
    case SYS_renameat:
    case SYS_renameat2:
      return ReadString(pid, info.entry.args[3]);
    case SYS_linkat:  // the no-replace rename's fallback
      return ReadString(pid, info.entry.args[3]);
    default:
      return {};
  }
}

}  // namespace

bool KillAtRename(int pid, const std::string& piece, int nth, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return false;
  int seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, __WALL | WNOHANG);
    if (r < 0) return false;  // gone
    if (r == 0) {
      poll(nullptr, 0, 1);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && RenameTarget(pid, info).find(piece) != std::string::npos &&
          ++seen == nth) {
        kill(pid, SIGKILL);
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return true;
      }
    } else if (status >> 16 == 0 && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal for the process itself goes on
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return false;
}
