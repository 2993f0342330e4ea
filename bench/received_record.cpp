// The receiver's record at a transfer's start, on a busy host. The record
// holds up to some ten thousand files taken in the last month, and every
// call's transfer reads it, looks in it for the hidden files of its state
// directory (what a stopped run may have left to finish; here those of 100
// other calls in progress, a claim and a partial each, half of them
// recorded and about to be named) and looks up each
// file offered (two, one of them in the record; a few names recur, as
// callers number their packets alike). Timed in-process as the
// transfer program does it, at the most a record holds before its rewrite
// and at a young record's size, median of the runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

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
constexpr size_t kCallsInProgress = 100;

std::string Numbered(const char* format, size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

// File i: the callers number their packets alike, so a few names recur
// through the record (the harder case for a look-up by name), each file
// with its own size.
constexpr size_t kNames = 50;
hslink::RecordEntry Entry(size_t i) {
  hslink::RecordEntry e;
  e.id.sent_name = Numbered("G%07zu.100", i % kNames);
  e.id.size = 20000 + i;
  e.id.mtime = kNow - 3600;
  e.id.peer = Numbered("100/%zu", 101 + i % 100);
  e.crc = static_cast<uint32_t>(i * 2654435761u);
  e.stored_at = kNow - 600;
  e.temp = Numbered(".hslink-t-%zu", i);
  e.name = e.id.sent_name;
  return e;
}

// One start's work on a record of `entries`, in milliseconds (median).
double StartMs(const bench::TempDir& dir, size_t entries) {
  std::string text;
  for (size_t i = 0; i < entries; ++i) text += hslink::FormatRecordLine(Entry(i));
  testkit::WriteWholeFile(dir / hslink::kRecordName, text);
  std::vector<std::string> hidden = {Numbered(".hslink-t-%zu", entries / 2)};
  for (size_t i = 0; i < kCallsInProgress; ++i) {
    hidden.push_back(Numbered(".palvo-claim-%zu", i));
    // Half of the calls are filing what they just took: their file is
    // in the record's last lines and not yet under its name.
    hidden.push_back(i % 2 ? Numbered(".hslink-p-%zu", 1000 + i) : Entry(entries - 1 - i).temp);
  }
  std::vector<double> ms;
  size_t found = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    hslink::ReceivedRecord record(dir.path());
    int err = 0;
    record.Load(kNow, &err);
    found += record.EntriesNaming(hidden).size();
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
  bench::Publish(state, Row("The receiver's record at a transfer's start (read, what a stop left among 201 hidden files of which 50 are files other calls just recorded, 2 files offered)",
                            Fixed(most, 2) + " ms at " + std::to_string(kMostEntries) + " files taken, " +
                                Fixed(young, 2) + " ms at " + std::to_string(kYoungEntries) + " (medians of " +
                                std::to_string(kRuns) + " starts)",
                            "below " + Fixed(kGoalMs, 0) + " ms at the most a record holds",
                            Verdict(most < kGoalMs, Fixed(most, 2) + " ms")));
}

BENCHMARK(BM_RecordAtStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
