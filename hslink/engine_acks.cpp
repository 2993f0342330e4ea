// The engine's sending window as acknowledgements settle it: frames
// acknowledged and marked leave it or are held by the other side, their
// round trips and bytes feed the line's estimate, and the frames they prove
// lost go again.
#include "hslink/engine.h"

#include <algorithm>

#include "hslink/trace.h"

namespace hslink {

// An acknowledgement: of every frame before `ack`, and of those `sack`
// marks; what it shows of the way back and the rate, and the frames it
// proves lost.
void Engine::OnAck(uint32_t ack, uint32_t sack, double now) {
  if (unacked_.empty()) return;
  if (SeqBefore(next_seq_, ack)) return;  // acknowledges what was never sent
  AckTally tally;
  const bool progress = TakeCumulative(ack, now, &tally);
  if (!unacked_.empty()) TakeMarks(ack, sack, progress, now, &tally);
  line_.NoteReturn(tally.sample);
  MeasureRate(tally.delivered, now);
  if (!unacked_.empty()) FindLost(ack, sack);
}

// A round trip is taken from a frame sent once whose arrival is heard of
// first now; less what its own queue explains, which is counted afresh from
// the bytes in flight.
double Engine::TakeSample(const OutFrame& fr, double now) { return line_.WayBack(now - fr.sent_at, fr.ahead); }

// The frames before `ack` have arrived: they leave the window. True when
// there were any.
bool Engine::TakeCumulative(uint32_t ack, double now, AckTally* tally) {
  bool progress = false;
  bool repaired = false;  // the acknowledgement waited for a frame sent again
  while (!unacked_.empty() && SeqBefore(unacked_.front().seq, ack)) {
    OutFrame& fr = unacked_.front();
    if (fr.order) {
      // Of a frame sent again after a time-out only its first copy is known
      // to have arrived: the acknowledgement may be that copy's. When every
      // earlier copy is known lost, it is the last copy's.
      delivered_order_ = std::max(delivered_order_, ArrivedOrder(fr));
      if (!fr.copy_known) repaired = true;
      // Only a frame with file data speaks for the way back while data
      // flows: the small frames of a file's start (its offer and the
      // receiver's answer) cross lines that are still empty.
      else if (!fr.sacked && fr.data_bytes > 0) tally->sample = TakeSample(fr, now);
    }
    if (!fr.sacked) {
      tally->delivered += fr.bytes.size();
      if (fr.order) sizer_.Arrived(CopyBytes(fr));
    } else {
      sacked_bytes_ -= fr.bytes.size();
    }
    if (fr.data_id) {
      acked_id_ = fr.data_id;
      acked_end_ = fr.data_end;
    }
    acked_data_ += fr.data_bytes;
    inflight_bytes_ -= fr.bytes.size();
    unacked_.pop_front();
    progress = true;
  }
  if (progress) {
    backoff_ = 0;
    last_progress_ = now;
    last_ack_advance_ = now;
    if (repaired) tally->sample = -1;
  }
  return progress;
}

// The frames after `ack` that `sack` marks are held by the other side.
void Engine::TakeMarks(uint32_t ack, uint32_t sack, bool progress, double now, AckTally* tally) {
  const uint32_t base = unacked_.front().seq;
  for (uint32_t i = 0; i < kSackFrames; ++i) {
    if (!(sack & (1u << i))) continue;
    const uint32_t s = ack + 1 + i;
    if (SeqBefore(s, base)) continue;
    const size_t idx = s - base;
    if (idx >= unacked_.size()) break;
    OutFrame& fr = unacked_[idx];
    if (!fr.sacked && fr.order) {
      fr.sacked = true;
      sacked_bytes_ += fr.bytes.size();
      sizer_.Arrived(CopyBytes(fr));
      last_ack_advance_ = now;
      delivered_order_ = std::max(delivered_order_, ArrivedOrder(fr));
      tally->delivered += fr.bytes.size();
      // With the acknowledgement unmoved, a new mark is a fresh arrival (when
      // it moved, frames long held can come into the marks' reach).
      if (fr.copy_known && !progress) tally->sample = TakeSample(fr, now);
    }
  }
}

// The line keeps order: a frame sent before one that arrived is lost. Only
// frames the acknowledgement can speak of count; of those beyond its reach
// nothing is known yet.
void Engine::FindLost(uint32_t ack, uint32_t sack) {
  std::vector<uint32_t> lost;
  for (auto& fr : unacked_) {
    if (SeqBefore(ack + kSackFrames, fr.seq)) break;
    if (fr.order == 0 || fr.order > delivered_order_) {
      if (fr.tx <= 1) break;  // everything after went out later still
      continue;
    }
    if (!fr.sacked && !fr.queued) {
      QueueAgain(&fr, true);
      lost.push_back(fr.seq);
    }
  }
  if (!lost.empty()) TRACE("[%08x] lost %zu frames from %u (ack %u sack %08x)\n", cfg_.nonce, lost.size(), lost[0], ack, sack);
  txq_.insert(txq_.begin(), lost.begin(), lost.end());
}

// The frame goes again; `known_lost`: its last copy is known lost (else it
// timed out and that copy may still come).
void Engine::QueueAgain(OutFrame* fr, bool known_lost) {
  fr->queued = true;
  fr->copy_known = known_lost;
  sizer_.Lost(CopyBytes(*fr));
}

// Bytes acknowledged, for the line's rate.
void Engine::MeasureRate(size_t delivered, double now) {
  double sample = 0, span = 0;
  if (line_.Delivered(delivered, now, !unacked_.empty(), &sample, &span))
    TRACE("[%08x] rate %.0f (sample %.0f over %.3f s) way back %.3f inflight %zu\n", cfg_.nonce, line_.smoothed_rate(),
          sample, span, line_.way_back(), inflight_bytes_);
}

// Frames that reached the other side damaged: when the copy that came is
// the last one sent, the frame is lost and goes again at once; and frames
// sent before it that it has not heard of are lost too (the line keeps
// order), of those its acknowledgement `ack` can speak of.
void Engine::OnDamageNews(uint32_t ack, const uint8_t* p, size_t n, double now) {
  (void)now;
  if (unacked_.empty()) return;
  uint64_t newest = 0;
  for (size_t i = 0; i + kDamageEntry <= n; i += kDamageEntry) {
    const uint32_t seq = LoadU32(p + i);
    const uint8_t copy = p[i + 4];
    const uint32_t base = unacked_.front().seq;
    if (SeqBefore(seq, base) || seq - base >= unacked_.size()) continue;
    OutFrame& fr = unacked_[seq - base];
    if (fr.sacked || fr.queued || fr.order == 0 || copy != static_cast<uint8_t>(fr.tx)) continue;
    newest = std::max(newest, fr.order);
    // A damaged part leaves the copy short only of that part: with parts of
    // earlier copies, the rest of its parts may still complete the frame.
    QueueAgain(&fr, fr.parts.empty());
    txq_.push_front(fr.seq);
    TRACE("[%08x] damaged on arrival %u copy %u\n", cfg_.nonce, seq, copy);
  }
  if (newest > delivered_order_) {
    delivered_order_ = newest;
    // The ordering rule of OnAck, for what this news proves.
    for (auto& fr : unacked_) {
      // Frames held beyond the marks' reach are not marked, lost or not.
      if (SeqBefore(ack + kSackFrames, fr.seq)) break;
      if (fr.order == 0 || fr.order >= newest) continue;
      if (!fr.sacked && !fr.queued) {
        QueueAgain(&fr, true);
        txq_.push_back(fr.seq);
      }
    }
  }
  // The send queue stays in sequence order: the oldest loss first.
  std::sort(txq_.begin(), txq_.end(), [](uint32_t a, uint32_t b) { return SeqBefore(a, b); });
  txq_.erase(std::unique(txq_.begin(), txq_.end()), txq_.end());
}

// The send order that an arrival of the frame proves: its last copy's when
// every earlier copy is known lost, else only its first copy's.
uint64_t Engine::ArrivedOrder(const OutFrame& fr) { return fr.copy_known ? fr.order : fr.first_order; }

// The bytes of the frame's last copy that met the line as one: the frame, or one of its parts.
size_t Engine::CopyBytes(const OutFrame& fr) { return fr.parts.empty() ? fr.bytes.size() : fr.parts.front().size(); }

}  // namespace hslink
