// The receiver's record at a transfer's start, on a busy host: the record
// holds up to some ten thousand files taken in the last month, and every
// call's transfer reads it, finishes what a stopped run left (here two
// hidden files to look for) and looks up each file offered (here two, one of
// them in the record). Timed as the transfer program does it, in-process,
// at the most a record holds before its rewrite and at a young record's
// size, median of the runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "bench_util.h"
#include "hslink/record.h"

namespace {

using bench::Fixed;
using bench::Row;
using bench::Verdict;

// A record is rewritten down to kRecordEntries once it holds a quarter more.
constexpr size_t kMostEntries = hslink::kRecordEntries + hslink::kRecordEntries / 4;
constexpr size_t kYoungEntries = 400;
constexpr int kRuns = 21;
constexpr double kGoalMs = 5.0;
constexpr int64_t kNow = 2000000000;

hslink::RecordEntry Entry(size_t i) {
  hslink::RecordEntry e;
  e.id.sent_name = "G" + std::to_string(1000000 + i) + ".100";
  e.id.size = 20000 + i;
  e.id.mtime = kNow - 3600;
  e.id.peer = "100/" + std::to_string(101 + i % 100);
  e.crc = static_cast<uint32_t>(i * 2654435761u);
  e.stored_at = kNow - 600;
  e.temp = ".hslink-t-" + std::to_string(i);
  e.name = e.id.sent_name;
  return e;
}

// One start's work on a record of `entries`, in milliseconds (median).
double StartMs(const bench::TempDir& dir, size_t entries) {
  std::string text;
  for (size_t i = 0; i < entries; ++i) text += hslink::FormatRecordLine(Entry(i));
  testkit::WriteWholeFile(dir / hslink::kRecordName, text);
  std::vector<double> ms;
  size_t found = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    hslink::ReceivedRecord record(dir.path());
    int err = 0;
    record.Load(kNow, &err);
    found += record.EntriesNaming({".hslink-p-0123456789abcdef", ".hslink-t-" + std::to_string(entries / 2)}).size();
    hslink::RecordEntry e;
    found += record.Find(Entry(entries / 3).id, &e);
    found += record.Find(Entry(entries + 7).id, &e);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(found);
  return bench::Median(ms);
}

void BM_RecordAtStart(benchmark::State& state) {
  bench::TempDir dir("record");
  double most = 0, young = 0;
  for (auto _ : state) {
    young = StartMs(dir, kYoungEntries);
    most = StartMs(dir, kMostEntries);
  }
  state.counters["most_ms"] = most;
  state.counters["young_ms"] = young;
  bench::Publish(state, Row("The receiver's record at a transfer's start (read, what a stop left, 2 files offered)",
                            Fixed(most, 2) + " ms at " + std::to_string(kMostEntries) + " files taken, " +
                                Fixed(young, 2) + " ms at " + std::to_string(kYoungEntries) + " (medians of " +
                                std::to_string(kRuns) + " starts)",
                            "below " + Fixed(kGoalMs, 0) + " ms at the most a record holds",
                            Verdict(most < kGoalMs, Fixed(most, 2) + " ms")));
}

BENCHMARK(BM_RecordAtStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
