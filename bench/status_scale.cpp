// How long palvo-status takes on a MAILOUT of 100,000 files: once with the
// pile of retired copies that builds up when they are never removed (95,000
// copies of generations 1 and 2 and 5,000 packets waiting, for 20 nodes), and
// once with every file a packet waiting (each one's size and age looked at).
// The program runs as a user runs it (--json, on a warm cache); the figure
// is the median of a few runs. Goal: well under a second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using bench::Fixed;
using bench::Row;
using bench::Verdict;

constexpr long kFiles = 100000;
constexpr int kNodes = 20;
constexpr long kWaitingInPile = 5000;
constexpr int kRuns = 5;
constexpr double kGoalSeconds = 1.0;
constexpr char kGoal[] = "< 1 s";
const std::string kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string Sequence(long i) {
  std::string out(3, '0');
  for (int k = 2; k >= 0; --k, i /= 36) out[static_cast<size_t>(k)] = kBase36[static_cast<size_t>(i % 36)];
  return out;
}

// Node k (1..kNodes) is 100/1kk: its mail names end 1kk.100.
std::string Address(int k) { return "100/1" + std::string(k < 10 ? "0" : "") + std::to_string(k); }
std::string Extension(int k) { return Address(k).substr(4) + ".100"; }

// A home on drive C: with PALVO.CNF naming the nodes, a log of a thousand
// calls, and MAILOUT holding `waiting` packets and kFiles - `waiting` retired
// copies, spread over the nodes.
bool MakeHome(const bench::TempDir& drive, long waiting) {
  for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"}) {
    std::error_code ec;
    bench::fs::create_directories(drive / dir, ec);
    if (ec) return false;
  }
  testkit::CnfSettings settings;
  settings.own = "100/001";
  for (int k = 1; k <= kNodes; ++k) settings.nodes.push_back({Address(k), "555-0000", "PW"});
  const std::string cnf = testkit::PalvoCnf(settings);
  std::string log;
  for (int call = 0; call < 1000; ++call)
    log += "\r\n12-25-126 10:00:00  " + Address(call % kNodes + 1) +
           " CONNECT 38400 [B=000 T=000]\r\n12-25-126 10:00:01    DISCONNECT\r\n"
           "12-25-126 10:00:01      UL: G0001002.100\r\n12-25-126 10:00:02  END SESSION\r\n";
  if (!testkit::WriteWholeFile(drive / "MAILER/PALVO.CNF", cnf) || !testkit::WriteWholeFile(drive / "MAILER/PALVO.LOG", log))
    return false;
  const std::string kinds[] = {"G1", "B1", "G2", "B2"};
  for (long i = 0; i < kFiles; ++i) {
    const int node = static_cast<int>(i % kNodes) + 1;
    const long n = i / kNodes;
    const std::string kind = i < waiting ? (n % 2 ? "B0" : "G0") : kinds[n % 4];
    bench::Touch(drive / ("MAILOUT/" + kind + Sequence(n) + Extension(node)), i < waiting ? "packet" : "");
  }
  testkit::WriteWholeFile(drive / ("MAILOUT/R0001" + Extension(1)), "*.ZIP\r\n");
  return true;
}

void Measure(benchmark::State& state, long waiting, const std::string& figure) {
  for (auto _ : state) {
    bench::TempDir drive("status");
    if (!drive.ok() || !MakeHome(drive, waiting)) {
      bench::Fail(state, figure, kGoal, "the home could not be made");
      return;
    }
    bench::ChildOptions o;
    o.env = {"PALVO_DRIVE_C=" + drive.path(), "KVPATH=C:\\MAILER"};
    o.cwd = drive.path();
    std::vector<double> seconds;
    std::string output;
    for (int run = 0; run < kRuns; ++run) {
      bench::Child child({bench::OwnDir() + "/palvo-status", "--json"}, o);
      if (!child.Wait(60) || child.exit_code() != 0) {
        bench::Fail(state, figure, kGoal, "palvo-status failed: " + child.Output());
        return;
      }
      seconds.push_back(child.ended() - child.started());
      output = child.Output();
    }
    // The run must have seen every waiting packet.
    const std::string want = "\"count\":" + std::to_string(waiting / kNodes) + ",";
    if (output.find(want) == std::string::npos) {
      bench::Fail(state, figure, kGoal, "the output does not count the packets: " + output.substr(0, 300));
      return;
    }
    const double median = bench::Median(seconds);
    state.SetIterationTime(median);
    bench::Publish(state, Row(figure, Fixed(median * 1000, 0) + " ms (median of " + std::to_string(kRuns) +
                                          " runs, fastest " + Fixed(*std::min_element(seconds.begin(), seconds.end()) * 1000, 0) + " ms)",
                              kGoal, Verdict(median < kGoalSeconds, "")));
  }
}

void BM_StatusRetiredPile(benchmark::State& state) {
  Measure(state, kWaitingInPile, "palvo-status, MAILOUT of 100,000 files (95,000 retired copies, 5,000 packets, 20 nodes)");
}

void BM_StatusAllWaiting(benchmark::State& state) {
  Measure(state, kFiles, "palvo-status, MAILOUT of 100,000 packets waiting (20 nodes)");
}

}  // namespace

BENCHMARK(BM_StatusRetiredPile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusAllWaiting)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
