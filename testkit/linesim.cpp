#include "linesim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "machine/runtime/runtime.h"

namespace hslink {

namespace {

struct Chunk {
  double due;  // when its last byte has arrived at the far end
  std::vector<uint8_t> bytes;
  size_t off = 0;
};

// A line with a speed takes bytes a little ahead of sending them (at least
// two), so that a sender without a queue in between still feels the line's
// pace and a pump that wakes a few milliseconds late leaves no gap.
constexpr double kTakeAhead = 0.01;  // seconds
constexpr double kLeastAhead = 2;    // bytes
// Bytes arrive in pieces of a few milliseconds' worth.
constexpr double kPieceTime = 0.005;  // seconds

}  // namespace

LineNoise::LineNoise(const LineSimDirection& d, int dir) : d_(d), rng_(d.seed * 2 + static_cast<uint64_t>(dir)) {
  if (d_.bit_error_every) next_flip_ = Gap(d_.bit_error_every);
  if (d_.drop_every) next_drop_ = Gap(d_.drop_every);
  if (d_.burst_every) next_burst_ = Gap(d_.burst_every);
}

// A distance evenly spread between 1 and twice the mean.
uint64_t LineNoise::Gap(uint64_t mean) { return mean <= 1 ? 1 : 1 + rng_() % (2 * mean - 1); }

void LineNoise::Pass(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < n; ++i) {
    ++offered_;
    if (offered_ <= d_.eat_first) continue;
    if (d_.drop_every && offered_ >= next_drop_) {
      next_drop_ = offered_ + Gap(d_.drop_every);
      continue;
    }
    uint8_t byte = in[i];
    if (d_.noisy_for && offered_ > d_.noisy_for) {
      out->push_back(byte);
      continue;
    }
    if (d_.burst_every && offered_ >= next_burst_ && burst_left_ == 0) {
      const uint64_t span = d_.burst_max > d_.burst_min ? d_.burst_max - d_.burst_min + 1 : 1;
      burst_left_ = d_.burst_min + rng_() % span;
      next_burst_ = offered_ + burst_left_ + Gap(d_.burst_every);
    }
    if (burst_left_ > 0) {
      --burst_left_;
      byte = static_cast<uint8_t>(rng_());
    }
    if (d_.bit_error_every) {
      while (next_flip_ < bits_ + 8) {
        byte ^= static_cast<uint8_t>(1u << (next_flip_ - bits_));
        next_flip_ += Gap(d_.bit_error_every);
      }
    }
    bits_ += 8;
    out->push_back(byte);
  }
}

double LineTiming::Limit() const {
  return static_cast<double>(queue_) + std::max(kLeastAhead, rate_ * kTakeAhead);
}

size_t LineTiming::Room(double now) const {
  if (rate_ <= 0) return SIZE_MAX;
  const double held = std::max(0.0, line_free_ - now) * rate_;
  return held < Limit() ? static_cast<size_t>(Limit() - held) : 0;
}

size_t LineTiming::Piece() const {
  return rate_ > 0 ? std::max<size_t>(1, static_cast<size_t>(rate_ * kPieceTime)) : 1u << 20;
}

double LineTiming::FreeAt() const { return rate_ <= 0 ? 0 : line_free_ - (Limit() - 1) / rate_; }

double LineTiming::Put(double now, size_t n) {
  if (rate_ <= 0) return now + delay_;
  line_free_ = std::max(now, line_free_) + static_cast<double>(n) / rate_;
  return line_free_ + delay_;
}

LineSim::LineSim(const LineSimConfig& cfg) : cfg_(cfg) {
  int a[2], b[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
    close(a[0]);
    close(a[1]);
    return;
  }
  end_a_ = a[0];
  side_a_ = a[1];
  end_b_ = b[0];
  side_b_ = b[1];
  if (cfg_.end_buffer > 0) {
    for (int fd : {end_a_, end_b_, side_a_, side_b_}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cfg_.end_buffer, sizeof cfg_.end_buffer);
    }
  }
  fcntl(side_a_, F_SETFL, O_NONBLOCK);
  fcntl(side_b_, F_SETFL, O_NONBLOCK);
  if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pumps_[0] = std::thread([this] { Pump(0); });
  pumps_[1] = std::thread([this] { Pump(1); });
}

LineSim::~LineSim() {
  Stop();
  if (side_a_ >= 0) close(side_a_);
  if (side_b_ >= 0) close(side_b_);
  if (stop_[0] >= 0) close(stop_[0]);
  if (stop_[1] >= 0) close(stop_[1]);
}

void LineSim::Stop() {
  if (stop_[1] >= 0) {
    const char b = 1;
    if (write(stop_[1], &b, 1) < 0) {
      // Already told.
    }
  }
  for (auto& t : pumps_)
    if (t.joinable()) t.join();
}

void LineSim::HangUp() {
  if (hung_up_.exchange(true)) return;
  shutdown(side_a_, SHUT_RDWR);
  shutdown(side_b_, SHUT_RDWR);
}

void LineSim::Pump(int dir) {
  const LineSimDirection& d = dir == 0 ? cfg_.a_to_b : cfg_.b_to_a;
  const int src = dir == 0 ? side_a_ : side_b_;
  const int dst = dir == 0 ? side_b_ : side_a_;
  std::deque<Chunk> queue;
  size_t queued = 0;  // bytes waiting to arrive
  LineTiming timing(d);
  LineNoise noise(d, dir);
  uint64_t offered = 0;
  bool src_open = true;
  bool silent = false;
  if (!d.garbage.empty()) {
    queue.push_back({machine::SteadySeconds(), std::vector<uint8_t>(d.garbage.begin(), d.garbage.end())});
    queued += d.garbage.size();
  }
  // How much the line takes in at once (it arrives together).
  const size_t intake = timing.Piece();
  std::vector<uint8_t> buf(1u << 20);
  for (;;) {
    const double now = machine::SteadySeconds();
    // Deliver what is due.
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      const ssize_t w = send(dst, c.bytes.data() + c.off, c.bytes.size() - c.off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        HangUp();
        return;
      }
      c.off += static_cast<size_t>(w);
      queued -= static_cast<size_t>(w);
      carried_[dir] += static_cast<uint64_t>(w);
      if (c.off < c.bytes.size()) break;
      queue.pop_front();
    }
    if (!src_open && queue.empty()) {
      shutdown(dst, SHUT_WR);  // the sender hung up: the far end sees it
      return;
    }
    const bool line_busy = d.rate > 0 ? timing.Room(now) == 0 : queued > 0;
    const bool want_in = src_open && !line_busy;
    const bool want_out = !queue.empty() && queue.front().due <= now;
    pollfd pf[3] = {{src, static_cast<short>(want_in ? POLLIN : 0), 0},
                    {dst, static_cast<short>(want_out ? POLLOUT : 0), 0},
                    {stop_[0], POLLIN, 0}};
    double wait = 1.0;
    if (!queue.empty() && !want_out) wait = std::min(wait, queue.front().due - now);
    if (src_open && line_busy && d.rate > 0) wait = std::min(wait, timing.FreeAt() - now);
    const int ms = std::max(0, static_cast<int>(std::ceil(wait * 1000)));
    if (poll(pf, 3, ms) < 0 && errno != EINTR) return;
    if (pf[2].revents) return;
    if (hung_up_) {
      return;
    }
    if (!(pf[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // A whole piece once the line takes bytes at all: the pump wakes a little
    // late at times, and pieces cut to the room left would leave the line idle.
    const ssize_t got = recv(src, buf.data(), std::min(intake, buf.size()), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      src_open = false;
      continue;
    }
    if (got <= 0) continue;
    const double t = machine::SteadySeconds();
    if (silent) continue;
    // What goes before the cut, if the line is cut within these bytes.
    size_t pass = static_cast<size_t>(got);
    if (d.cut_at && offered + pass > d.cut_at) {
      pass = d.cut_at > offered ? static_cast<size_t>(d.cut_at - offered) : 0;
      cut_ = true;
    }
    offered += static_cast<uint64_t>(got);
    std::vector<uint8_t> out;
    out.reserve(pass);
    noise.Pass(buf.data(), pass, &out);
    if (cut_ && cfg_.cut_hangs_up) {
      HangUp();
      return;
    }
    if (cut_) silent = true;
    if (out.empty()) continue;
    queued += out.size();
    const double due = timing.Put(t, out.size());
    queue.push_back({due, std::move(out)});
  }
}

}  // namespace hslink
