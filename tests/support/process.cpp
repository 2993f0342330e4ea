/*
 * Prepares log and output text for comparison, finds a program's descendants through /proc, and
 * kills a process at a chosen rename. KillAtRename moves the process from one system-call stop to
 * the next; at each, RenameTarget picks the argument holding the new path and ReadString copies it
 * out of the other process's memory. Nothing is kept between calls.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

std::string WithoutStamp(const std::string& line) {
  // A stamped line: date, one space, hh:mm:ss, two spaces.
  size_t sp = line.find(' ');
  // In "06-15-93 12:34:56  Hi" the first space is at 8, the colon at 11, the two spaces at 17 and
  // the text at 19. The size check precedes the indexing, so short lines come back unchanged.
  if (sp != std::string::npos && sp >= 8 && line.size() >= sp + 11 && line[sp + 3] == ':' &&
      line.compare(sp + 9, 2, "  ") == 0)
    return line.substr(sp + 11);
  return line;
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
      // The parent's number starts four places after the last ")": in "7 (sh) S 1" that is 5 + 4 =
      // 9.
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
    // The climb starts at the parent, so root itself is not a match. Entries are read at different
    // moments and might form a loop, which the 64-hop limit ends.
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
  // rename takes just two paths, so the new one is argument 1; renameat, renameat2 and linkat put
  // a directory descriptor before each path, which makes it argument 3.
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
  // PTRACE_SEIZE leaves the process running, and PTRACE_SYSCALL works only on a stopped one; this
  // forces the first stop.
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
    // Stays 0 for system-call stops, ptrace event stops (status >> 16 is not 0) and a plain
    // SIGTRAP, so that stops made by tracing are not passed on as signals.
    int deliver = 0;
    // PTRACE_O_TRACESYSGOOD adds 0x80 to mark system-call stops. Each call stops at entry and at
    // exit; only entries are examined, so a rename counts once and is caught before it takes
    // effect.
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
