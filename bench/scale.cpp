// How the mail directory work grows with the number of files: the outgoing
// scan with 10,000 and 100,000 packets in MAILOUT, and the processing of a
// transfer log of 10,000 received packets with 10,000 and 100,000 files
// already in MAILIN. Runs PALVO's own procedures in-process on a temporary
// drive C:, console output going to /dev/null as in a batch run.
//
// The figure is the ratio of the per-file cost at the large size to that at
// the small size, both measured in the same run; a cost that grows linearly
// with the files gives a ratio near 1 (goal: at most 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench_util.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "mail/mail_names.h"
#include "mail/outgoing.h"
#include "mail/transfer_log.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace {

using bench::Fixed;
using bench::Row;
using bench::Verdict;

constexpr double kGoalRatio = 2.0;
constexpr char kGoal[] = "ratio <= 2";

// Lines of the transfer log: 10,000 unless PALVO_BENCH_LOG_LINES says
// otherwise.
long LogLines() {
  const char* env = getenv("PALVO_BENCH_LOG_LINES");
  long lines = env ? atol(env) : 10000;
  return lines > 0 ? lines : 10000;
}

// How long the large size of the log benchmark may take. A per-line cost
// that grows with the files in MAILIN would make a 10,000-line log at
// 100,000 files take many minutes; then both sizes run a shorter log, which
// gives the same ratio of per-line costs, and the row says so.
constexpr double kLargeLogBudget = 120;

// `count` characters of `i` written in the digits of `alphabet`.
std::string Digits(long i, const std::string& alphabet, int count) {
  std::string out(static_cast<size_t>(count), alphabet[0]);
  const long base = static_cast<long>(alphabet.size());
  for (int k = count - 1; k >= 0; --k) {
    out[static_cast<size_t>(k)] = alphabet[static_cast<size_t>(i % base)];
    i /= base;
  }
  return out;
}

// Characters DOS allows in a name, so that 52^3 packets fit the three
// wildcard places of a packet pattern.
const std::string kWide = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&'()-@^_`{}~";
const std::string kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// This system is 123/045 and talks to 123/077 (names for it end 077.123).
// Console output goes to /dev/null as plain lines, the way a batch run with
// redirected output writes them.
class InProcessNode {
 public:
  explicit InProcessNode(const char* tag) : drive_(tag) {
    testkit::MakeMailDirs(drive_.path());
    machine::SetFinalExit(machine::ThrowProgramExit);
    machine::ResetExitState();
    ResetSessionState();
    testkit::UseDriveC(drive_.path());
    testkit::TalkToMailNode();
    State.TodayText = "06-15-93";
    State.LogFile.Rewrite(HomeFile("PALVO.LOG"));
  }
  ~InProcessNode() {
    if (State.LogFile.IsOpen()) State.LogFile.Close();
    ResetSessionState();
    machine::ResetExitState();
  }
  std::string operator/(const std::string& rel) const { return drive_ / rel; }

  // Runs `body` with the console on /dev/null; the exit code when the
  // program ended, -1 when it returned. Seconds taken go to `*seconds`.
  template <typename F>
  int Run(F body, double* seconds) {
    std::fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    close(devnull);
    machine::screen::Reset();
    int code = -1;
    double start = bench::MonoNow();
    try {
      body();
    } catch (const machine::ProgramExit& e) {
      code = e.code;
    }
    *seconds = bench::MonoNow() - start;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    machine::screen::Reset();
    return code;
  }

 private:
  bench::TempDir drive_;
};

size_t CountLines(const std::string& path) {
  std::string text = testkit::ReadWholeFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : bench::fs::directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// Seconds per packet of ScanOutgoingMail with `files` packets for the node
// in MAILOUT (half G, half B); `other` further files for other nodes beside
// them. Negative when the scan did not list every packet.
double ScanPerFile(long files, long other, std::string* error) {
  InProcessNode node("scan");
  for (long i = 0; i < files; ++i)
    bench::Touch(node / ("MAILOUT/" + std::string(i % 2 ? "B0" : "G0") + Digits(i / 2, kWide, 3) + "077.123"), "");
  for (long i = 0; i < other; ++i)
    bench::Touch(node / ("MAILOUT/G0" + Digits(i, kBase36, 6) + ".100"), "");
  double seconds = 0;
  int code = node.Run([] { ScanOutgoingMail(); }, &seconds);
  size_t listed = CountLines(node / "MAILER/PALVO.OUT");
  if (code != -1 || listed != static_cast<size_t>(files) || State.HaveOutgoingMail != (files > 0)) {
    *error = "ScanOutgoingMail listed " + std::to_string(listed) + " of " + std::to_string(files) +
             " packets (exit " + std::to_string(code) + ")";
    return -1;
  }
  return seconds / static_cast<double>(files > 0 ? files : other);
}

// Seconds per log line of ProcessTransferLog: `lines` received packets in
// MAILWORK and in the log, `existing` packets from other systems in MAILIN.
double LogPerLine(long existing, long lines, std::string* error) {
  InProcessNode node("log");
  for (long i = 0; i < existing; ++i)
    bench::Touch(node / ("MAILIN/G0" + Digits(i, kBase36, 6) + ".100"), "");
  std::string log;
  for (long i = 0; i < lines; ++i) {
    std::string name = "B0" + Digits(i, kBase36, 6) + ".123";
    bench::Touch(node / ("MAILWORK/" + name), "");
    log += "H C:\\MAILWORK\\" + name + " 12 3840 cps\r\n";
  }
  testkit::WriteWholeFile(node / "MAILER/PALVO.TMP", log);
  double seconds = 0;
  int code = node.Run([] { ProcessTransferLog(); }, &seconds);
  size_t in_mailin = CountFiles(node / "MAILIN");
  if (code != 2 || in_mailin != static_cast<size_t>(existing + lines)) {
    *error = "ProcessTransferLog filed " + std::to_string(in_mailin - static_cast<size_t>(existing)) + " of " +
             std::to_string(lines) + " packets (exit " + std::to_string(code) + ")";
    return -1;
  }
  return seconds / static_cast<double>(lines);
}

std::string Us(double seconds) { return Fixed(seconds * 1e6, 1) + " us"; }

void ReportRatio(benchmark::State& state, const std::string& figure, const std::string& unit, double small,
                 double large, const std::string& small_name, const std::string& large_name,
                 const std::string& more = "") {
  double ratio = large / small;
  state.counters["per_file_us_small"] = small * 1e6;
  state.counters["per_file_us_large"] = large * 1e6;
  state.counters["ratio"] = ratio;
  bench::Publish(state, Row(figure,
                            Us(small) + " per " + unit + " at " + small_name + ", " + Us(large) + " at " + large_name +
                                more,
                            kGoal, Verdict(ratio <= kGoalRatio, "ratio " + Fixed(ratio, 2))));
}

void BM_ScanOutgoingMail(benchmark::State& state) {
  const std::string figure = "ScanOutgoingMail, all packets for the called node";
  std::string error;
  double small = 0, large = 0;
  long grown_kib = 0;
  for (auto _ : state) {
    small = ScanPerFile(10000, 0, &error);
    // The directory search hands back every match at once: how much more
    // this process holds at its peak for the larger list.
    const long before = bench::PeakRssKib(getpid());
    if (small > 0) large = ScanPerFile(100000, 0, &error);
    grown_kib = bench::PeakRssKib(getpid()) - before;
    if (small <= 0 || large <= 0) {
      bench::Fail(state, figure, kGoal, error);
      return;
    }
    state.SetIterationTime(small * 10000 + large * 100000);
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(grown_kib);
  ReportRatio(state, figure, "packet", small, large, "10,000", "100,000",
              "; peak memory " + Fixed(static_cast<double>(grown_kib) / 1024, 1) + " MiB higher for the larger scan");
}

// The same directory sizes, but only 10 of the files are for the called
// node: the cost of walking a busy MAILOUT by itself.
void BM_ScanBusyMailout(benchmark::State& state) {
  const std::string figure = "ScanOutgoingMail, 10 packets among other nodes' files";
  std::string error;
  double small = 0, large = 0;
  for (auto _ : state) {
    small = ScanPerFile(10, 10000, &error);
    if (small > 0) large = ScanPerFile(10, 100000, &error);
    if (small <= 0 || large <= 0) {
      bench::Fail(state, figure, kGoal, error);
      return;
    }
    // Per file of the directory, not per packet listed.
    small = small * 10 / 10010;
    large = large * 10 / 100010;
    state.SetIterationTime(small * 10010 + large * 100010);
  }
  ReportRatio(state, figure, "file in MAILOUT", small, large, "10,000", "100,000");
}

void BM_ProcessTransferLog(benchmark::State& state) {
  long lines = LogLines();
  std::string figure = "ProcessTransferLog, " + std::to_string(lines) + "-line log of received packets";
  std::string error, cut;
  double small = 0, large = 0;
  for (auto _ : state) {
    // A short log first: were the cost per line proportional to the files
    // in MAILIN, the large size would take ten times as long per line.
    const double probe = LogPerLine(10000, 200, &error);
    const double projected = probe * 10 * static_cast<double>(lines);
    if (probe > 0 && projected > kLargeLogBudget) {
      const long fewer = std::max(200L, static_cast<long>(kLargeLogBudget / (probe * 10)));
      if (fewer < lines) {
        cut = " (log cut to " + std::to_string(fewer) + " lines at both sizes: " + std::to_string(lines) +
              " lines at 100,000 files would take about " + Fixed(projected / 60, 0) + " min)";
        lines = fewer;
      }
    }
    if (probe > 0) small = LogPerLine(10000, lines, &error);
    if (small > 0) large = LogPerLine(100000, lines, &error);
    if (probe <= 0 || small <= 0 || large <= 0) {
      bench::Fail(state, figure, kGoal, error);
      return;
    }
    state.SetIterationTime((small + large) * static_cast<double>(lines));
  }
  state.counters["log_lines"] = static_cast<double>(lines);
  figure = "ProcessTransferLog, " + std::to_string(lines) + "-line log of received packets";
  ReportRatio(state, figure, "log line", small, large, "10,000 files in MAILIN", "100,000", cut);
}

BENCHMARK(BM_ScanOutgoingMail)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanBusyMailout)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ProcessTransferLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
