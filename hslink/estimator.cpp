#include "hslink/estimator.h"

#include <algorithm>
#include <cmath>

namespace hslink {

namespace {

// The smoothing of the way back and its spread (the usual TCP gains): a new
// sample moves the way back by an eighth and the spread by a quarter; the
// first one sets the way back and half of it as the spread.
constexpr double kWayBackGain = 0.125;
constexpr double kSpreadGain = 0.25;
constexpr double kFirstSpread = 0.5;
// The wait for an acknowledgement's way back: the smoothed one with a
// quarter more and four spreads, so that a line whose delay wanders does
// not send frames again that are only late.
constexpr double kWayBackMargin = 1.25;
constexpr double kSpreadMargin = 4;
constexpr double kMinRto = 0.25;       // the least time for an acknowledgement's way back
constexpr double kFirstReturn = 1.0;   // its way back before any round trip was measured
constexpr int kMaxBackoff = 2;         // repeated time-outs double it at most this often
// A rate sample spans at least this long and at least a round trip, so that
// acknowledgements that arrive bunched do not make the line look faster.
constexpr double kMinRateSpan = 0.05;
constexpr double kRateGain = 0.25;     // weight of a new rate sample
constexpr double kMaxRateStep = 2;     // a sample counts for at most this times the rate so far

}  // namespace

double LineEstimator::WayBack(double round_trip, size_t ahead) {
  last_round_trip_ = round_trip;
  return std::max(0.0, round_trip - static_cast<double>(ahead) / Rate());
}

void LineEstimator::NoteReturn(double sample) {
  if (sample < 0) return;
  if (!have_rtt_) {
    srtt_ = sample;
    rttvar_ = sample * kFirstSpread;
    have_rtt_ = true;
  } else {
    rttvar_ = (1 - kSpreadGain) * rttvar_ + kSpreadGain * std::fabs(srtt_ - sample);
    srtt_ = (1 - kWayBackGain) * srtt_ + kWayBackGain * sample;
  }
}

double LineEstimator::Rate() const {
  if (least_rate_ <= 0) return port_rate_;
  return have_rate_ ? std::max(rate_, least_rate_) : least_rate_;
}

// Bytes acknowledged over time, in spans that begin at an acknowledgement
// and end at a later one while frames were in flight all along.
bool LineEstimator::Delivered(size_t bytes, double now, bool in_flight, double* sample_out, double* span_out) {
  if (bytes == 0) return false;
  delivered_bytes_ += bytes;
  // The line carried all this since the first frame went out: it is at
  // least that fast.
  if (now > first_sent_at_)
    least_rate_ = std::max(least_rate_, static_cast<double>(delivered_bytes_) / (now - first_sent_at_));
  bool took = false;
  if (meas_start_ < 0) {
    meas_start_ = now;
    meas_bytes_ = 0;
  } else {
    meas_bytes_ += bytes;
    const double span = now - meas_start_;
    if (span >= std::max(kMinRateSpan, last_round_trip_)) {
      // Acknowledgements that come bunched (the other side's queue ran
      // empty) make one span look faster than the line: a sample counts
      // for at most twice the rate so far.
      const double sample = std::min(static_cast<double>(meas_bytes_) / span,
                                     have_rate_ ? kMaxRateStep * rate_ : HUGE_VAL);
      rate_ = have_rate_ ? (1 - kRateGain) * rate_ + kRateGain * sample : sample;
      have_rate_ = true;
      *sample_out = sample;
      *span_out = span;
      took = true;
      meas_start_ = now;
      meas_bytes_ = 0;
    }
  }
  if (!in_flight) meas_start_ = -1;
  return took;
}

// The time the bytes in flight when the frame went out take at the line's
// rate (it is the last of them), plus the acknowledgement's way back:
// measured, or before any measurement a second and as long again as the
// most bytes ever in flight take (it may wait behind as much data going the
// other way).
double LineEstimator::Timeout(size_t ahead, size_t peer_frame_bytes, int backoff, double limit) const {
  const double queue = static_cast<double>(ahead) / Rate();
  double back = have_rtt_ ? std::max(kMinRto, kWayBackMargin * srtt_ + kSpreadMargin * rttvar_)
                          : kFirstReturn + static_cast<double>(most_inflight_) / Rate();
  // While the other side sends data the acknowledgement rides in the header
  // of its next frame, which waits for the one going out to end.
  back += static_cast<double>(peer_frame_bytes) / Rate();
  // A noisy line loses frames without being overloaded: back off only a little.
  back *= std::pow(2.0, std::min(backoff, kMaxBackoff));
  // Past the limit (the stall limit) the transfer has ended anyway.
  return std::min(queue + back, limit);
}

}  // namespace hslink
