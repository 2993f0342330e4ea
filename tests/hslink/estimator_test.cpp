// The line's estimate from acknowledgements: the rate from bytes over time
// (never below what the line has shown, idle time left out, bunched
// acknowledgements held back), and the wait for an acknowledgement from the
// smoothed way back.
#include "hslink/estimator.h"

#include <gtest/gtest.h>

#include <vector>

namespace hslink_test {
namespace {

using hslink::LineEstimator;

constexpr double kPortRate = 1000;

struct Delivery {
  size_t bytes;
  double now;
  bool in_flight;
};

TEST(LineEstimator, RateFromBytesOverTime) {
  struct Case {
    const char* what;
    double round_trip;  // the last round trip measured (0: none)
    std::vector<Delivery> deliveries;
    double want;
  } cases[] = {
      {"the port's rate until anything is acknowledged", 0, {}, kPortRate},
      {"at least what arrived since the first frame went out", 0, {{1000, 1, true}}, 1000},
      {"a span's bytes over its time", 0, {{1000, 100, true}, {5000, 100.5, true}}, 10000},
      // The raw sample 200000/s counts as twice the rate so far: 0.75 * 10000 + 0.25 * 20000.
      {"a bunched span counts for at most twice the rate", 0,
       {{1000, 100, true}, {5000, 100.5, true}, {100000, 101, true}}, 12500},
      // Nothing was in flight between 100 and 200: no span covers that time.
      {"an idle line ends the span", 0, {{1000, 100, false}, {5000, 200, true}}, 6000.0 / 200},
      {"a span shorter than a round trip is no sample", 1.0, {{1000, 100, true}, {5000, 100.5, true}}, 6000.0 / 100.5},
      {"a span of a round trip is one", 1.0, {{1000, 100, true}, {5000, 100.5, true}, {5000, 101, true}}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineEstimator line(kPortRate);
    line.FirstSent(0);
    if (c.round_trip > 0) line.WayBack(c.round_trip, 0);
    double sample = 0, span = 0;
    for (const Delivery& d : c.deliveries) line.Delivered(d.bytes, d.now, d.in_flight, &sample, &span);
    EXPECT_DOUBLE_EQ(line.Rate(), c.want);
  }
}

TEST(LineEstimator, ASampleIsReportedWithItsSpan) {
  LineEstimator line(kPortRate);
  line.FirstSent(0);
  double sample = 0, span = 0;
  EXPECT_FALSE(line.Delivered(1000, 100, true, &sample, &span));  // begins the span
  EXPECT_FALSE(line.Delivered(0, 100.5, true, &sample, &span));   // nothing new
  EXPECT_TRUE(line.Delivered(5000, 100.5, true, &sample, &span));
  EXPECT_DOUBLE_EQ(sample, 10000);
  EXPECT_DOUBLE_EQ(span, 0.5);
}

TEST(LineEstimator, TheWayBackIsWhatTheQueueDoesNotExplain) {
  LineEstimator line(kPortRate);
  EXPECT_DOUBLE_EQ(line.WayBack(1.0, 500), 0.5);  // 500 bytes take 0.5 s at the port's rate
  EXPECT_DOUBLE_EQ(line.WayBack(0.2, 500), 0.0);  // never below nothing
}

TEST(LineEstimator, TimeoutFromTheSmoothedWayBack) {
  struct Case {
    const char* what;
    std::vector<double> samples;  // way-back samples in turn (< 0: none)
    size_t ahead, peer_frame;
    int backoff;
    double limit, want;
  } cases[] = {
      // A second, the most bytes in flight (2000) and the other side's frame
      // at the port's rate, behind its own queue of 500 bytes.
      {"before any sample", {}, 500, 1000, 0, 300, 0.5 + 1 + 2 + 1},
      {"a sample that is none", {-1}, 0, 0, 0, 300, 1 + 2},
      // 1.25 * 0.25 + 4 * 0.125 (the first spread is half the sample).
      {"one sample", {0.25}, 0, 0, 0, 300, 0.8125},
      // The spread 0.75 * 0.125 + 0.25 * 0.25, the way back 0.875 * 0.25 + 0.125 * 0.5.
      {"a second sample", {0.25, 0.5}, 0, 0, 0, 300, 1.25 * 0.28125 + 4 * 0.15625},
      {"never below the least", {0}, 0, 0, 0, 300, 0.25},
      {"doubled after a time-out", {0.25}, 0, 0, 1, 300, 2 * 0.8125},
      {"doubled at most twice", {0.25}, 0, 0, 5, 300, 4 * 0.8125},
      {"at most the limit", {0.25}, 0, 0, 0, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineEstimator line(kPortRate);
    line.InFlight(2000);
    line.InFlight(100);  // the most counts
    for (double s : c.samples) line.NoteReturn(s);
    EXPECT_DOUBLE_EQ(line.Timeout(c.ahead, c.peer_frame, c.backoff, c.limit), c.want);
  }
}

}  // namespace
}  // namespace hslink_test
