// The DOS transfer program under DOSBox: what its start costs and how near
// the line's rate it moves files. Two runs of the tests' DOS stand-in
// (tests/dos/standin.asm), each in a process of its own with a drive C: of
// its own, exchange files over a socket pair through PALVO's relay and
// DOSBox's modem, as two nodes do on a call:
//   - start-up: DOSBox's start to the program's first byte on the line;
//   - the rate one way and both ways at once: payload bytes over the time
//     from the sender's first byte to its last, against the port's rate
//     (115,200 bit/s as the program sets it, 10 bits a byte);
//   - DOSBox's processor time over the run's wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "machine/dos/dos.h"
#include "machine/dosbox/dosbox.h"

namespace {

using bench::Fixed;
using bench::Median;
using bench::Row;

const std::string kStandIn = std::string(PALVO_DOS_DIR) + "/standin.exe";
constexpr double kPortBytesPerSecond = 115200.0 / 10;
constexpr int kRuns = 3;

struct SideResult {
  bool ran = false;
  int errorlevel = -1;
  double first_byte = -1, last_byte = -1, seconds = 0;
  double dosbox_cpu = 0;
};

// One side: its drive, the files it sends (by size), where it receives.
struct Side {
  bench::TempDir dir{"dos"};
  std::vector<size_t> sizes;
  std::string File(size_t i) const { return dir / Name(i); }
  static std::string Name(size_t i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'F');
    return name + ".DAT";
  }
};

std::string Content(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed * 7 + i / 253);
  return s;
}

// Runs the side's program in a child process on `line_fd`; the result comes back over a pipe.
pid_t Start(const Side& side, int line_fd, int* result_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(p[1]);
    *result_fd = p[0];
    return pid;
  }
  close(p[0]);
  setenv("PALVO_DRIVE_C", side.dir.path().c_str(), 1);
  machine::dos::ResetDriveMap();
  std::string list;
  for (size_t i = 0; i < side.sizes.size(); ++i) {
    testkit::WriteWholeFile(side.File(i), Content(side.sizes[i], i));
    list += "C:\\" + Side::Name(i) + "\r\n";
  }
  testkit::WriteWholeFile(side.dir / "OUT.LST", list);
  std::filesystem::create_directories(side.dir / "IN");
  machine::dosbox::DosRun run;
  run.program = kStandIn;
  run.tail = std::string(side.sizes.empty() ? "-p1 " : "-p1 @C:\\OUT.LST") + " -uY:\\ -s4096 -o -lfC:\\LOG.TXT";
  run.line_fd = line_fd;
  run.extra = {{'Y', side.dir / "IN"}};
  const machine::dosbox::DosRunResult r = machine::dosbox::RunDosProgram(run);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  SideResult out{r.ran, r.errorlevel, r.first_byte, r.last_byte, r.seconds, bench::RusageCpu(ru)};
  ssize_t w = write(p[1], &out, sizeof out);
  _exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 1);
}

SideResult Collect(pid_t pid, int fd) {
  SideResult r;
  if (read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ran = false;
  close(fd);
  waitpid(pid, nullptr, 0);
  return r;
}

// One call between two sides; false with `*why` when it did not go through
// or what arrived differs.
bool Exchange(Side& a, Side& b, SideResult* ra, SideResult* rb, std::string* why) {
  int line[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
    *why = "no socket pair";
    return false;
  }
  int fa = -1, fb = -1;
  const pid_t pa = Start(a, line[0], &fa);
  const pid_t pb = Start(b, line[1], &fb);
  close(line[0]);
  close(line[1]);
  *ra = Collect(pa, fa);
  *rb = Collect(pb, fb);
  if (!ra->ran || !rb->ran || ra->errorlevel != 0 || rb->errorlevel != 0) {
    *why = "the programs ended with errorlevels " + std::to_string(ra->errorlevel) + " and " +
           std::to_string(rb->errorlevel);
    return false;
  }
  for (auto [from, to] : {std::pair<Side*, Side*>{&a, &b}, {&b, &a}})
    for (size_t i = 0; i < from->sizes.size(); ++i)
      if (testkit::ReadWholeFile(to->dir / ("IN/" + Side::Name(i))) != Content(from->sizes[i], i)) {
        *why = "FILES DIFFER";
        return false;
      }
  return true;
}

bool Ready(benchmark::State& state, const std::string& figure) {
  std::string problem;
  if (machine::dosbox::FindDosbox(&problem).empty() || access(kStandIn.c_str(), R_OK) != 0) {
    bench::Fail(state, figure, "-", problem.empty() ? "the DOS stand-in was not built (nasm)" : problem);
    return false;
  }
  return true;
}

void BM_DosStartUp(benchmark::State& state) {
  const std::string figure = "DOS program under DOSBox: DOSBox's start to the program's first byte on the line";
  if (!Ready(state, figure)) return;
  for (auto _ : state) {
    std::vector<double> first, whole;
    for (int i = 0; i < 5; ++i) {
      Side a, b;
      a.sizes = {2048};
      b.sizes = {2048};
      SideResult ra, rb;
      std::string why;
      if (!Exchange(a, b, &ra, &rb, &why)) return bench::Fail(state, figure, "-", why);
      first.push_back(ra.first_byte);
      first.push_back(rb.first_byte);
      whole.push_back(ra.seconds);
    }
    bench::Publish(state, Row(figure,
                              Fixed(Median(first), 2) + " s (median of 10 starts; a whole run exchanging 2 KiB each way " +
                                  Fixed(Median(whole), 2) + " s, of it 1 s at the end for DOSBox's modem)",
                              "-", "-"));
  }
}

void Rate(benchmark::State& state, bool both_ways) {
  const size_t kBytes = both_ways ? 100000 : 200000;
  const std::string figure = std::string("DOS program under DOSBox: ") +
                             (both_ways ? "100,000 bytes each way at once" : "200,000 bytes one way");
  if (!Ready(state, figure)) return;
  for (auto _ : state) {
    std::vector<double> rates, cpu;
    for (int i = 0; i < kRuns; ++i) {
      Side a, b;
      a.sizes = {kBytes};
      if (both_ways) b.sizes = {kBytes};
      SideResult ra, rb;
      std::string why;
      if (!Exchange(a, b, &ra, &rb, &why)) return bench::Fail(state, figure, "-", why);
      rates.push_back(static_cast<double>(kBytes) / (ra.last_byte - ra.first_byte));
      if (both_ways) rates.push_back(static_cast<double>(kBytes) / (rb.last_byte - rb.first_byte));
      cpu.push_back(ra.dosbox_cpu / ra.seconds);
    }
    const double rate = Median(rates);
    bench::Publish(state, Row(figure,
                              Fixed(rate, 0) + " B/s" + (both_ways ? " each way" : "") + " = " +
                                  Fixed(rate / kPortBytesPerSecond * 100, 1) + "% of the port's " +
                                  Fixed(kPortBytesPerSecond, 0) + " B/s (median of " + std::to_string(kRuns) +
                                  " runs); DOSBox used " + Fixed(Median(cpu) * 100, 0) + "% of a processor",
                              "-", "-"));
  }
}

void BM_DosRateOneWay(benchmark::State& state) { Rate(state, false); }
void BM_DosRateBothWays(benchmark::State& state) { Rate(state, true); }

BENCHMARK(BM_DosStartUp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DosRateOneWay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DosRateBothWays)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
