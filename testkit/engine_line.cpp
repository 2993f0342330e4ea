/*
 * Runs two engines against each other in one loop on a fake clock. Each round, for either
 * direction, ticks the sender, hands over at most one due chunk, then cuts what the sender writes
 * into pieces, dates and damages them, and queues them in flight. The clock then jumps to the
 * earliest event still ahead.
 */
#include "engine_line.h"

#include <sys/uio.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace testkit {

namespace {

constexpr double kStep = 1e-4;     // seconds: the least step of the fake clock
constexpr double kHoldStep = 0.1;  // how often held bytes are offered again
constexpr size_t kMaxIov = 64;

// One piece on the line: `due` is the fake time from which it may be delivered, `bytes` what the
// noise left of it.
struct Chunk {
  double due;
  std::vector<uint8_t> bytes;
};

}  // namespace

double RunEnginesOnLine(hslink::Engine& a, hslink::Engine& b, const hslink::LineSimDirection& a_to_b,
                        const hslink::LineSimDirection& b_to_a, double limit,
                        const std::function<bool(int, double)>& hold) {
  hslink::LineTiming timing[2] = {hslink::LineTiming(a_to_b), hslink::LineTiming(b_to_a)};
  hslink::LineNoise noise[2] = {hslink::LineNoise(a_to_b, 0), hslink::LineNoise(b_to_a, 1)};
  std::deque<Chunk> flight[2];
  hslink::Engine* sides[2] = {&a, &b};
  double now = 0;
  a.Start(now);
  b.Start(now);
  while (now < limit && !(a.Finished() && b.Finished())) {
    double next = limit;
    for (int dir = 0; dir < 2; ++dir) {
      hslink::Engine& from = *sides[dir];
      hslink::Engine& to = *sides[1 - dir];
      from.Tick(now);
      auto& q = flight[dir];
      // A piece at a time, so that bytes held back arrive at their pace.
      const bool held = hold && hold(dir, now);
      if (!held && !q.empty() && q.front().due <= now) {
        if (!q.front().bytes.empty()) to.Input(q.front().bytes.data(), q.front().bytes.size(), now);
        q.pop_front();
      }
      const size_t room = timing[dir].Room(now);
      if (room > 0 && from.WantsWrite()) {
        iovec iov[kMaxIov];
        const size_t n = from.Gather(iov, kMaxIov, room, now);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < n; ++i) {
          const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
          bytes.insert(bytes.end(), p, p + iov[i].iov_len);
        }
        // Gathered buffers may exceed the room. The rest is cut off here, and Sent is told only
        // the count that went out.
        if (bytes.size() > room) bytes.resize(room);
        from.Sent(bytes.size(), now);
        const size_t piece = timing[dir].Piece();
        for (size_t at = 0; at < bytes.size(); at += piece) {
          const size_t len = std::min(piece, bytes.size() - at);
          Chunk c{timing[dir].Put(now, len), {}};
          noise[dir].Pass(bytes.data() + at, len, &c.bytes);
          q.push_back(std::move(c));
        }
      }
      // Delivery takes one chunk a round, so the front may already be overdue; the step then keeps
      // `next` ahead of `now`.
      if (!q.empty()) next = std::min(next, held ? now + kHoldStep : std::max(q.front().due, now + kStep));
    }
    if (a.Finished() && b.Finished()) break;
    // Asked only now: what arrived in this round may have given either side
    // something to send.
    for (int dir = 0; dir < 2; ++dir) {
      if (sides[dir]->WantsWrite()) next = std::min(next, std::max(timing[dir].FreeAt(), now + kStep));
      next = std::min(next, sides[dir]->NextDeadline());
    }
    // Moves at least 0.0001 s even when a deadline has passed, so the loop cannot stall; the
    // result may exceed `limit` by less than that.
    now += std::max(next - now, kStep);
  }
  return now;
}

}  // namespace testkit
