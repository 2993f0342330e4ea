// Helpers shared by the benchmark programs: clocks, node configurations,
// child programs (the kit's, watched line by line with the time each line
// arrived), their CPU time, and the result rows that run_all.sh puts into the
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

#include "child.h"
#include "host_files.h"
#include "machine/runtime/runtime.h"
#include "palvo_cnf.h"
#include "temp_dir.h"

namespace bench {

namespace fs = std::filesystem;

// Seconds on the system-wide monotonic clock, comparable between processes:
// the clock of the kit's deadlines and line times.
inline double MonoNow() { return machine::SteadySeconds(); }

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

// Programs beside the benchmark: the kit's runner, whose output lines carry
// the MonoNow() time they were read and whose waits block on the pipe and on
// the program's end, each with a deadline.
using testkit::Child;
using testkit::ChildOptions;

}  // namespace bench
