// What the engine learns of the line from its acknowledgements: the line's
// rate, from bytes acknowledged over time, and the acknowledgement's way
// back (the round trip less the time the frame's own queue took to pass),
// smoothed; and from them how long to wait for an acknowledgement before a
// frame goes again. It reads no clock: every call is given the time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hslink {

class LineEstimator {
 public:
  // `port_rate`: bytes/s the port takes, the rate until the line's own is measured.
  explicit LineEstimator(double port_rate) : port_rate_(port_rate) {}

  // The first frame went out at `now`.
  void FirstSent(double now) { first_sent_at_ = now; }
  // `bytes` are in flight now (the most ever counts).
  void InFlight(size_t bytes) {
    if (bytes > most_inflight_) most_inflight_ = bytes;
  }
  // A frame sent once was heard of first after `round_trip` seconds, when
  // `ahead` bytes were in flight as it went (itself included): its way back
  // is what that queue at the line's rate does not explain.
  double WayBack(double round_trip, size_t ahead);
  // A way-back sample (< 0: none) into the smoothed one.
  void NoteReturn(double sample);
  // `bytes` acknowledged at `now`; `in_flight`: frames are still in flight
  // (else the span being measured ends: idle time does not count). True
  // when a rate sample was taken: `*sample` bytes/s over `*span` seconds.
  bool Delivered(size_t bytes, double now, bool in_flight, double* sample, double* span);

  // The measured rate, never below what the line has shown it carries at
  // the least; before any acknowledgement the port's rate.
  double Rate() const;
  // How long to wait for the acknowledgement of a frame that went out
  // behind `ahead` bytes in flight, while the other side's frames of late
  // are up to `peer_frame_bytes` long, after `backoff` time-outs in a row;
  // at most `limit`.
  double Timeout(size_t ahead, size_t peer_frame_bytes, int backoff, double limit) const;

  // For the trace.
  double smoothed_rate() const { return rate_; }
  double way_back() const { return srtt_; }
  double way_back_spread() const { return rttvar_; }

 private:
  double port_rate_;
  // The way back, smoothed, and its spread.
  double srtt_ = 0, rttvar_ = 0;
  bool have_rtt_ = false;
  // The line's rate, from bytes acknowledged over time.
  double rate_ = 0;
  bool have_rate_ = false;
  double last_round_trip_ = 0;    // the whole of the last round trip measured
  double first_sent_at_ = 0;      // when the first frame went out
  uint64_t delivered_bytes_ = 0;  // of frames, acknowledged so far
  size_t most_inflight_ = 0;      // the most bytes in flight so far
  double least_rate_ = 0;         // the most delivered_bytes_ over the time since first_sent_at_ was
  double meas_start_ = -1;        // the interval being measured began; -1: none
  uint64_t meas_bytes_ = 0;
};

}  // namespace hslink
