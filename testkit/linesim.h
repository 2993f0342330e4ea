// A line simulator for tests and benchmarks: two connected socket pairs with
// a pump in between that models a serial line in each direction (speed,
// delay, a queue in the line, bit errors, lost bytes, bytes eaten before the
// far end listened, garbage, and a cut at a given byte).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace hslink {

struct LineSimDirection {
  double rate = 0;                // bytes per second; 0: as fast as the sockets go
  double delay = 0;               // seconds from sending a byte to its arrival
  size_t queue = 0;               // bytes the line holds that have not gone out (a modem's buffer)
  // Damage comes at random distances (the same for the same seed) whose
  // mean is the figure given.
  uint64_t bit_error_every = 0;   // flip one bit in every this many bits
  uint64_t drop_every = 0;        // lose one byte in every this many
  uint64_t burst_every = 0;       // a burst of garbled bytes in every this many bytes
  size_t burst_min = 20, burst_max = 200;  // a burst's length in bytes, evenly between the two
  uint64_t noisy_for = 0;         // bit errors and bursts in the first this many bytes only (0: all)
  uint64_t seed = 1;
  uint64_t eat_first = 0;         // the first bytes sent are lost
  uint64_t cut_at = 0;            // the line is cut after this many bytes (0: never)
  std::string garbage;            // delivered before anything that is sent
};

struct LineSimConfig {
  LineSimDirection a_to_b, b_to_a;
  bool cut_hangs_up = true;  // a cut closes the line (else it just goes silent)
  int end_buffer = 0;        // send buffer of the two ends (bytes, 0: system default)
};

// The damage of one direction, from its figures and seed: the same bytes
// passed in the same pieces come out the same. No clock, no I/O.
class LineNoise {
 public:
  LineNoise(const LineSimDirection& d, int dir);
  // What arrives of `n` bytes sent: appended to `out` (lost bytes are left out).
  void Pass(const uint8_t* in, size_t n, std::vector<uint8_t>* out);

 private:
  uint64_t Gap(uint64_t mean);
  LineSimDirection d_;
  std::mt19937_64 rng_;
  uint64_t offered_ = 0, bits_ = 0;
  uint64_t next_flip_ = 0, next_drop_ = 0, next_burst_ = 0;
  uint64_t burst_left_ = 0;
};

// The timing of one direction: bytes go out one after another at `rate`
// (0: at once) and arrive `delay` after they went out; the line takes bytes
// while it holds at most `queue` that have not gone out yet. Driven by the
// caller's clock, so that a test can run it on a fake one.
class LineTiming {
 public:
  explicit LineTiming(const LineSimDirection& d) : rate_(d.rate), delay_(d.delay), queue_(d.queue) {}
  // Bytes the line takes at `now`.
  size_t Room(double now) const;
  // When it takes bytes again (`now` or earlier when it does now).
  double FreeAt() const;
  // How many bytes at most arrive together.
  size_t Piece() const;
  // Takes `n` bytes at `now`; returns when the last of them arrives.
  double Put(double now, size_t n);

 private:
  double Limit() const;  // bytes not yet gone out at which the line takes no more
  double rate_, delay_;
  size_t queue_;
  double line_free_ = 0;  // when the line has sent what it holds
};

class LineSim {
 public:
  explicit LineSim(const LineSimConfig& cfg);
  ~LineSim();
  LineSim(const LineSim&) = delete;
  LineSim& operator=(const LineSim&) = delete;

  // The two ends, for the two programs. The simulator keeps no copy of
  // them: whoever takes one closes it.
  int end_a() const { return end_a_; }
  int end_b() const { return end_b_; }
  // Ends the pumps (also done by the destructor).
  void Stop();
  uint64_t carried_ab() const { return carried_[0]; }
  uint64_t carried_ba() const { return carried_[1]; }
  bool was_cut() const { return cut_; }

 private:
  void Pump(int dir);
  void HangUp();

  LineSimConfig cfg_;
  int end_a_ = -1, end_b_ = -1;
  int side_a_ = -1, side_b_ = -1;  // the simulator's own sides
  int stop_[2] = {-1, -1};
  std::atomic<uint64_t> carried_[2] = {0, 0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> hung_up_{false};
  std::thread pumps_[2];
};

}  // namespace hslink
