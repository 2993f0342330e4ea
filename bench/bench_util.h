// Helpers shared by the benchmark programs: clocks, node configurations,
// child programs watched line by line with the time each line
// arrived, their CPU time, and the result rows that run_all.sh puts into the
// table.
//
// Header only: every bench/*.cpp is a program of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_files.h"
#include "machine/runtime/environment.h"
#include "palvo_cnf.h"
#include "temp_dir.h"

namespace bench {

namespace fs = std::filesystem;

// Seconds on the system-wide monotonic clock; comparable between processes.
inline double MonoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds (all threads, user and system) of a running process; negative
// when it cannot be read (the process has ended).
inline double ProcessCpu(pid_t pid) {
  clockid_t cid;
  if (clock_getcpuclockid(pid, &cid) != 0) return -1;
  timespec ts{};
  if (clock_gettime(cid, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double RusageCpu(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The "VmHWM" (peak resident set) of a running process in KiB; -1 when gone.
inline long PeakRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which `p` (0..1) of the samples lie (nearest rank).
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// One row of the results table: what was measured, the value, its floor or
// goal, and the verdict. run_all.sh takes a benchmark label made of these
// four cells, separated by "|", as the row.
inline std::string Row(const std::string& figure, const std::string& measured,
                       const std::string& goal, const std::string& verdict) {
  return figure + "|" + measured + "|" + goal + "|" + verdict;
}

inline std::string Verdict(bool met, const std::string& detail) {
  return std::string(met ? "met" : "MISSED") + (detail.empty() ? "" : ": " + detail);
}

// A row as one line of the table: no line ends, no stray cell separators
// inside a cell, and not endless.
inline std::string TableCell(std::string text, size_t limit = 400) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text.size() > limit) text = text.substr(0, limit) + " ...";
  return text;
}

// Shows the row as the benchmark's label and appends it to the file named
// by PALVO_BENCH_ROWS, where run_all.sh collects the table.
inline void Publish(benchmark::State& state, const std::string& row) {
  std::string line = TableCell(row, 2000);
  state.SetLabel(line);
  if (const char* path = getenv("PALVO_BENCH_ROWS")) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
  }
}

// A figure that could not be measured: the benchmark is marked failed and
// the table says why.
inline void Fail(benchmark::State& state, const std::string& figure, const std::string& goal,
                 const std::string& why) {
  std::string reason = TableCell(why);
  for (char& c : reason)
    if (c == '|') c = '/';
  state.SkipWithError(reason.c_str());
  if (const char* path = getenv("PALVO_BENCH_ROWS")) {
    std::ofstream out(path, std::ios::app);
    out << figure << "|not measured: " << reason << "|" << goal << "|MISSED\n";
  }
}

// The kit's temporary directory: bench::TempDir{"tag"} is $TMPDIR (or /tmp)/palvo-<tag>-XXXXXX.
using testkit::TempDir;

// A small file in an existing directory, made with as few calls as can be
// (for tens of thousands of them). The benchmarks leave the masses of files
// empty: where a directory's size is what counts, their content does not,
// and deleting a hundred thousand files that hold data waits for the disk
// (here about 35 s, against one second when they are empty).
inline void Touch(const std::string& path, const char* content) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (*content) {
    ssize_t w = write(fd, content, strlen(content));
    (void)w;
  }
  close(fd);
}

// PALVO.CNF with the kit's writer: port 1 at 38400, dial prefix ATDT, mail
// drive C:, the own address, then the one node (more can be appended with
// NodeLine).
inline std::string NodeLine(const std::string& node, const std::string& phone, const std::string& password) {
  return testkit::CnfNodeLine({node, phone, password});
}

inline std::string Configuration(const std::string& modem_init, const std::string& own,
                                 const std::string& node, const std::string& phone,
                                 const std::string& password) {
  testkit::CnfSettings cnf;
  cnf.modem_init = modem_init;
  cnf.own = own;
  cnf.nodes = {{node, phone, password}};
  return testkit::PalvoCnf(cnf);
}

// The directory that holds this program (the build's bin directory).
inline std::string OwnDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

inline std::string OwnPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

struct ChildOptions {
  std::vector<std::string> env;    // "NAME=value", added or replacing
  std::vector<std::string> unset;  // names removed
  std::string cwd;
  int fd3 = -1;  // handed to the child as descriptor 3 (a connected line)
  bool stdin_null = true;
};

// A program running beside the benchmark. Its standard output and error are
// read line by line, each line stamped with the time it was read; waits block
// on the pipe and on the process's pidfd, each with a deadline.
class Child {
 public:
  struct Line {
    std::string text;
    double at;
  };

  Child(const std::vector<std::string>& argv, const ChildOptions& o) {
    std::vector<std::string> env = machine::MergedEnvironment(o.env, o.unset);
    std::vector<char*> ev = machine::EnvironmentPointers(env);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    started_ = MonoNow();
    pid_ = fork();
    if (pid_ == 0) {
      if (o.stdin_null) dup2(devnull, 0);
      dup2(p[1], 1);
      dup2(p[1], 2);
      if (o.fd3 >= 0) {
        if (o.fd3 == 3) {
          fcntl(3, F_SETFD, 0);
        } else {
          dup2(o.fd3, 3);
        }
      }
      if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(p[1]);
    if (devnull >= 0) close(devnull);
    out_ = p[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait(5);
    }
    if (out_ >= 0) close(out_);
    if (pidfd_ >= 0) close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  double started() const { return started_; }
  double ended() const { return ended_at_; }
  int exit_code() const { return exit_code_; }
  const rusage& usage() const { return usage_; }
  const std::vector<Line>& lines() const { return lines_; }

  std::string Output() const {
    std::string all;
    for (const auto& l : lines_) all += l.text + "\n";
    return all + partial_;
  }

  // The time the first line containing `text` (after line `from`) was read,
  // waiting until `deadline` (MonoNow() seconds); negative when it did not come.
  double WaitForLine(const std::string& text, double deadline, size_t from = 0) {
    for (;;) {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].text.find(text) != std::string::npos) return lines_[i].at;
      if (out_closed_ || MonoNow() >= deadline) return -1;
      Pump(deadline);
    }
  }

  // Reads output until the program has ended and is reaped (true), or the
  // deadline passes (false, the program still running).
  bool WaitUntil(double deadline) {
    while (!reaped_) {
      TryReap();
      if (reaped_) break;
      if (MonoNow() >= deadline) return false;
      Pump(deadline);
    }
    // What the program wrote last is in the pipe still.
    while (!out_closed_ && Pump(MonoNow() + 0.5)) {
    }
    return true;
  }
  bool Wait(double timeout) { return WaitUntil(MonoNow() + timeout); }

  // Takes in whatever the program writes for `seconds`, or until it ends.
  void ReadFor(double seconds) {
    const double deadline = MonoNow() + seconds;
    while (!out_closed_ && MonoNow() < deadline) Pump(deadline);
  }

  void Signal(int sig) {
    if (running()) kill(pid_, sig);
  }

 private:
  // One wait for output or the program's end; false when nothing happened.
  bool Pump(double deadline) {
    pollfd fds[2];
    int n = 0;
    if (!out_closed_) fds[n++] = {out_, POLLIN, 0};
    if (pidfd_ >= 0 && !reaped_) fds[n++] = {pidfd_, POLLIN, 0};
    double left = std::max(0.0, deadline - MonoNow());
    int ms = static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000.0));
    if (n == 0) {
      // No pidfd (an old kernel) and the pipe closed: look again shortly.
      poll(nullptr, 0, std::min(ms, 5));
      TryReap();
      return reaped_;
    }
    int r = poll(fds, static_cast<nfds_t>(n), ms);
    if (r <= 0) return false;
    bool progress = false;
    if (!out_closed_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      for (;;) {
        ssize_t got = read(out_, buf, sizeof buf);
        if (got > 0) {
          double now = MonoNow();
          progress = true;
          for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
              lines_.push_back({partial_, now});
              partial_.clear();
            } else if (buf[i] != '\r') {
              partial_ += buf[i];
            }
          }
          continue;
        }
        if (got == 0) {
          out_closed_ = true;
          progress = true;
        }
        break;
      }
    }
    if (!reaped_) TryReap();
    return progress || reaped_;
  }

  void TryReap() {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    rusage ru{};
    pid_t r = wait4(pid_, &status, WNOHANG, &ru);
    if (r == pid_) {
      reaped_ = true;
      ended_at_ = MonoNow();
      usage_ = ru;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  bool out_closed_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;
  double started_ = 0;
  double ended_at_ = 0;
  rusage usage_{};
  std::string partial_;
  std::vector<Line> lines_;
};

}  // namespace bench
