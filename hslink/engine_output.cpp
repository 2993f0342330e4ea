// The engine's output and timers: data frames built as the line takes them,
// the pieces handed to the line and what it took of them, and the deadlines
// (acknowledgement time-outs, keep-alives, hellos, goodbyes, the limits).
#include "hslink/engine.h"

#include <algorithm>

#include "hslink/trace.h"

namespace hslink {

namespace {

constexpr double kKeepaliveShare = 0.25;  // a keep-alive waits at most this share of the idle limit
// A data frame holds the block of -s and room for a few small messages; on
// a line fast enough to pass that in less than kFrameTime, frames grow to
// what passes in that time, up to the largest the other side takes.
constexpr size_t kSmallMsgRoom = 64;
constexpr double kFrameTime = 0.01;
constexpr size_t kFramesAhead = 2;
// Once up, a side answers the other's hellos at most this often: a side
// whose hellos cross ours is told that we are up without a hello for each
// of its own.
constexpr double kHelloAnswerGap = 0.1;
// While closing, the goodbye is said again this often until the other
// side's comes (a lost goodbye must not cost the whole bye limit).
constexpr double kByeInterval = 0.5;
// No deadline: later than any time the caller can give.
constexpr double kNoDeadline = 1e18;

}  // namespace

// The largest payload of a data frame now.
size_t Engine::FrameLimit() const {
  const size_t floor = cfg_.block + kDataMsgOverhead + kSmallMsgRoom;
  const double by_rate = line_.Rate() * kFrameTime;
  const size_t want = by_rate > static_cast<double>(floor) ? static_cast<size_t>(std::min(by_rate, 1.0 * kMaxPayload)) : floor;
  // On a noisy line, what its error rate makes best.
  return sizer_.Payload(std::min<size_t>(peer_max_payload_, want));
}

// How many bytes of new frames one Gather() builds at most: two frames, or
// what the line passes in two frames' time on a fast line.
size_t Engine::BuildAhead() const {
  return std::max(kFramesAhead * FrameSize(FrameLimit()), static_cast<size_t>(kFramesAhead * line_.Rate() * kFrameTime));
}

// A data frame is built in place: small messages first (whole ones only),
// then what the files have, then its header and CRC around them.
bool Engine::MakeFrame(double now) {
  if (phase_ != Phase::kUp) return false;
  const size_t limit = FrameLimit();
  if (unacked_.size() >= kMaxFramesInFlight) return false;
  if (inflight_bytes_ + FrameSize(limit) > peer_window_ && !unacked_.empty()) return false;
  OutFrame fr;
  fr.bytes.reserve(FrameSize(limit));
  fr.bytes.resize(kHeaderSize);
  FramePayload pl{fr.bytes, limit};
  size_t used = 0;
  while (used + kMsgHeader <= msgs_.size()) {
    const size_t len = kMsgHeader + LoadU16(msgs_.data() + used + 1);
    if (!pl.Fits(len)) break;
    fr.bytes.insert(fr.bytes.end(), msgs_.begin() + static_cast<long>(used), msgs_.begin() + static_cast<long>(used + len));
    used += len;
  }
  msgs_.erase(msgs_.begin(), msgs_.begin() + static_cast<long>(used));
  frame_crcs_.clear();
  out_files_.Fill(pl, frame_crcs_, now);
  if (pl.empty()) return false;
  fr.seq = next_seq_++;
  NoteFrameContents(&fr);
  FrameHeader h;
  h.type = kFrameData;
  h.seq = fr.seq;
  const uint8_t* payload = fr.bytes.data() + kHeaderSize;
  SealFrame(fr.bytes, h, PayloadCrcWithData(payload, pl.size(), frame_crcs_.data(), frame_crcs_.size()));
  inflight_bytes_ += fr.bytes.size();
  fr.queued = true;
  unacked_.push_back(std::move(fr));
  txq_.push_back(unacked_.back().seq);
  return true;
}

// Which files the payload of a frame being built carries, for the figures.
void Engine::NoteFrameContents(OutFrame* fr) const {
  const uint8_t* p = fr->bytes.data() + kHeaderSize;
  const size_t n = fr->bytes.size() - kHeaderSize;
  for (size_t i = 0; i + kMsgHeader <= n;) {
    const uint8_t type = p[i];
    const size_t len = LoadU16(p + i + 1);
    const uint8_t* body = p + i + kMsgHeader;
    if (i + kMsgHeader + len > n) break;
    FileMsg file;
    if ((type == kMsgFile || type == kMsgFileCompact) && fr->announces == 0 && GetFileMsg(type, body, len, &file))
      fr->announces = file.id;
    DataHead head;
    if (const size_t fixed = GetDataHead(type, body, len, &head)) {
      fr->data_id = head.id;
      fr->data_end = head.offset + (len - fixed);
      fr->data_bytes += len - fixed;
    }
    i += kMsgHeader + len;
  }
}

// The frame's payload cut into part frames of at most `limit` payload bytes.
void Engine::MakeParts(OutFrame* fr, size_t limit) const {
  const uint8_t* payload = fr->bytes.data() + kHeaderSize;
  const size_t n = fr->bytes.size() - kHeaderSize - kCrcSize;
  const size_t piece = limit > kPartHeader ? limit - kPartHeader : 1;
  fr->parts.clear();
  fr->parts_sent = 0;
  std::vector<uint8_t> body;
  for (size_t off = 0; off < n; off += piece) {
    const size_t len = std::min(piece, n - off);
    body.resize(kPartHeader);
    StoreU32(body.data(), static_cast<uint32_t>(off));
    StoreU32(body.data() + 4, static_cast<uint32_t>(n));
    body.insert(body.end(), payload + off, payload + off + len);
    FrameHeader h;
    h.type = kFramePart;
    h.seq = fr->seq;
    fr->parts.push_back(EncodeFrame(h, body.data(), body.size()));
  }
}

// Whether the frame, sent again, costs the line less in parts of at most
// `limit` payload bytes (as MakeParts cuts it) than whole.
bool Engine::PartsPay(const OutFrame& fr, size_t limit) const {
  const size_t data = fr.bytes.size() - kHeaderSize - kCrcSize;
  const size_t piece = limit > kPartHeader ? limit - kPartHeader : 1;
  const size_t parts = (data + piece - 1) / piece;
  return sizer_.PartsPay(fr.bytes.size(), parts, FrameSize(kPartHeader + (data + parts - 1) / parts));
}

// A copy in parts that has begun goes on before anything else, also before
// a frame of a lower seq queued since: the line keeps order, and what the
// copy's arrival or damage proves counts from its last part.
void Engine::PutBegunPartsFirst() {
  for (size_t i = 1; i < txq_.size(); ++i) {
    const uint32_t seq = txq_[i];
    if (unacked_.empty() || SeqBefore(seq, unacked_.front().seq)) continue;
    const OutFrame& fr = unacked_[seq - unacked_.front().seq];
    if (fr.parts_sent > 0 && fr.parts_sent < fr.parts.size()) {
      txq_.erase(txq_.begin() + static_cast<long>(i));
      txq_.push_front(seq);
      return;
    }
  }
}

uint32_t Engine::SackBits() const {
  uint32_t bits = 0;
  for (auto it = held_.upper_bound(expected_); it != held_.end(); ++it) {
    const uint32_t d = it->first - expected_ - 1;
    if (d >= kSackFrames) break;
    bits |= 1u << d;
  }
  return bits;
}

void Engine::QueueCtrl(uint8_t type, const std::vector<uint8_t>& payload) {
  FrameHeader h;
  h.type = type;
  ctrl_ = EncodeFrame(h, payload.data(), payload.size());
}

// An acknowledgement of its own, flagged when the frame awaited came
// damaged, with the news of other frames that did.
void Engine::QueueAck() {
  FrameHeader h;
  h.type = kFrameAck;
  if (nak_due_) h.flags |= kFlagNak;
  std::vector<uint8_t> news;
  for (const Damaged& d : damage_news_) {
    if (SeqBefore(d.seq, expected_) || held_.count(d.seq)) continue;  // come whole since
    news.resize(news.size() + kDamageEntry);
    StoreU32(news.data() + news.size() - kDamageEntry, d.seq);
    news.back() = d.copy;
  }
  damage_news_.clear();
  ctrl_ = EncodeFrame(h, news.data(), news.size());
  nak_due_ = ack_urgent_ = false;
}

size_t Engine::Gather(iovec* iov, size_t max_iov, size_t max_bytes, double now) {
  gathered_.clear();
  size_t count = 0, bytes = 0;
  if (max_iov == 0) return 0;
  const uint32_t sack = SackBits();
  if (!partial_.empty()) {
    iov[count].iov_base = partial_.data() + partial_off_;
    iov[count].iov_len = partial_.size() - partial_off_;
    bytes += iov[count].iov_len;
    gathered_.push_back({Piece::kPartial, 0, iov[count].iov_len});
    ++count;
    return count;  // a frame that has begun goes out whole before anything else
  }
  if (phase_ == Phase::kDone) return 0;
  if (hello_due_ && now - last_hello_ >= (connected_ ? kHelloAnswerGap : 0.0)) {
    Hello h;
    h.version = cfg_.version;
    h.nonce = cfg_.nonce;
    h.peer_nonce = peer_nonce_;
    h.max_payload = kMaxPayload;  // the reader takes any frame
    h.window = cfg_.window;
    h.files = static_cast<uint32_t>(out_files_.size());
    if (connected_) h.flags |= kHelloUp;
    QueueCtrl(kFrameHello, EncodeHello(h));
    hello_due_ = false;
    last_hello_ = now;
  } else if (phase_ == Phase::kClosing && now - last_bye_ >= kByeInterval) {
    QueueCtrl(kFrameBye, {});
    last_bye_ = now;
    bye_sent_ = true;
  }
  // News of damage or of a gap goes ahead of data: a data frame carries the
  // same acknowledgement, but only after its payload has gone.
  if (ctrl_.empty() && connected_ && (nak_due_ || ack_urgent_)) QueueAck();
  if (!ctrl_.empty()) {
    PatchAck(ctrl_.data(), expected_, sack);
    iov[count].iov_base = ctrl_.data();
    iov[count].iov_len = ctrl_.size();
    bytes += ctrl_.size();
    gathered_.push_back({Piece::kCtrl, 0, ctrl_.size()});
    ++count;
  }
  bool data = false;
  if (connected_) {
    PutBegunPartsFirst();
    size_t qi = 0;
    while (count < max_iov && bytes < max_bytes) {
      if (qi >= txq_.size()) {
        // New frames are built only as the line takes them, each at the size
        // the line's damage allows by then: a file framed at once would go
        // out in frames of what was known at its start.
        if (bytes >= BuildAhead()) break;
        if (!MakeFrame(now)) break;
        continue;
      }
      const uint32_t seq = txq_[qi++];
      if (unacked_.empty() || SeqBefore(seq, unacked_.front().seq)) continue;
      OutFrame& fr = unacked_[seq - unacked_.front().seq];
      if (fr.sacked) continue;
      // A frame sent again that is larger than the line's damage allows now
      // goes in parts, to a side that takes them.
      if (fr.parts_sent == fr.parts.size()) {
        const size_t limit = FrameLimit();
        if (peer_parts_ && fr.tx > 0 && fr.bytes.size() > FrameSize(limit) && PartsPay(fr, limit))
          MakeParts(&fr, limit);
        else
          fr.parts.clear();
      }
      if (!fr.parts.empty()) {
        size_t k = fr.parts_sent;
        for (; k < fr.parts.size() && count < max_iov && bytes < max_bytes; ++k) {
          std::vector<uint8_t>& part = fr.parts[k];
          PatchFlags(part.data(), static_cast<uint8_t>(fr.tx + 1));
          PatchAck(part.data(), expected_, sack);
          iov[count].iov_base = part.data();
          iov[count].iov_len = part.size();
          bytes += part.size();
          gathered_.push_back({Piece::kPart, seq, part.size(), k});
          ++count;
          data = true;
        }
        if (k < fr.parts.size()) break;  // the rest first, next time: the line keeps order
        continue;
      }
      if (peer_parts_) PatchFlags(fr.bytes.data(), static_cast<uint8_t>(fr.tx + 1));
      PatchAck(fr.bytes.data(), expected_, sack);
      iov[count].iov_base = fr.bytes.data();
      iov[count].iov_len = fr.bytes.size();
      bytes += fr.bytes.size();
      gathered_.push_back({Piece::kFrame, seq, fr.bytes.size()});
      ++count;
      data = true;
    }
  }
  if (ctrl_.empty() && connected_ && count < max_iov &&
      (nak_due_ || (!data && (ack_due_ || now - QuietSince() >= cfg_.keepalive)))) {
    QueueAck();
    PatchAck(ctrl_.data(), expected_, sack);
    iov[count].iov_base = ctrl_.data();
    iov[count].iov_len = ctrl_.size();
    gathered_.push_back({Piece::kCtrl, 0, ctrl_.size()});
    ++count;
  }
  return count;
}

void Engine::Sent(size_t n, double now) {
  if (n > 0) {
    last_sent_ = now;
    line_busy_until_ = std::max(now, line_busy_until_) + static_cast<double>(n) / line_.Rate();
    stats_.bytes_sent += n;
  }
  size_t left = n;
  size_t done_frames = 0;
  for (const Piece& pc : gathered_) {
    if (left == 0) break;
    const size_t take = std::min(left, pc.len);
    left -= take;
    if (pc.kind == Piece::kPartial) {
      partial_off_ += take;
      if (partial_off_ >= partial_.size()) {
        partial_.clear();
        partial_off_ = 0;
      }
      continue;
    }
    ack_due_ = false;  // its header carried the acknowledgement
    if (pc.kind == Piece::kCtrl) {
      if (take < pc.len) {
        partial_.assign(ctrl_.begin() + static_cast<long>(take), ctrl_.end());
        partial_off_ = 0;
      }
      ctrl_.clear();
      continue;
    }
    if (unacked_.empty() || SeqBefore(pc.seq, unacked_.front().seq)) continue;
    OutFrame& fr = unacked_[pc.seq - unacked_.front().seq];
    const std::vector<uint8_t>& piece = pc.kind == Piece::kPart ? fr.parts[pc.part] : fr.bytes;
    if (take < pc.len) {
      partial_.assign(piece.begin() + static_cast<long>(take), piece.end());
      partial_off_ = 0;
    }
    if (pc.kind == Piece::kPart) {
      ++stats_.parts_sent;
      fr.parts_sent = pc.part + 1;
      if (fr.parts_sent < fr.parts.size()) continue;  // the copy goes on
    }
    ++done_frames;
    CopyWent(&fr, now);
  }
  // The frames that began to go out were the first live entries of the
  // send queue, in order: drop those and whatever needs no sending now.
  if (!gathered_.empty()) {
    std::deque<uint32_t> rest;
    size_t skipped = 0;
    for (uint32_t seq : txq_) {
      const bool stale = unacked_.empty() || SeqBefore(seq, unacked_.front().seq) ||
                         unacked_[seq - unacked_.front().seq].sacked;
      if (stale) continue;
      if (skipped < done_frames) {
        ++skipped;
        continue;
      }
      rest.push_back(seq);
    }
    txq_.swap(rest);
  }
  gathered_.clear();
  CheckFinished(now);
}

// A copy of the frame has begun to go out whole, or the last of its parts.
void Engine::CopyWent(OutFrame* fr, double now) {
  fr->order = ++order_;
  // What its acknowledgement waits behind: the bytes in flight that the
  // other side does not hold yet.
  fr->ahead = inflight_bytes_ - sacked_bytes_;
  line_.InFlight(inflight_bytes_);
  if (fr->tx == 0) {
    if (fr->seq == 0) line_.FirstSent(now);
    fr->first_order = fr->order;
    sizer_.Went(inflight_bytes_);
    // A file's time runs from its first byte on the line.
    if (fr->announces) out_files_.FirstOnLine(fr->announces, now);
  }
  fr->sent_at = now;
  fr->queued = false;
  ++fr->tx;
  ++stats_.frames_sent;
  if (fr->tx > 1) ++stats_.frames_resent;
}

bool Engine::WantsWrite() const {
  if (!partial_.empty() || !ctrl_.empty()) return true;
  if (phase_ == Phase::kDone) return false;
  // Once up, answers to hellos go at most every kHelloAnswerGap (see Gather).
  if (hello_due_ && (!connected_ || last_now_ - last_hello_ >= kHelloAnswerGap)) return true;
  if (!connected_) return false;
  if (ack_due_ || nak_due_) return true;
  if (phase_ == Phase::kClosing) return false;  // byes come from Tick
  for (uint32_t seq : txq_) {
    if (unacked_.empty() || SeqBefore(seq, unacked_.front().seq)) continue;
    if (!unacked_[seq - unacked_.front().seq].sacked) return true;
  }
  const bool more = !msgs_.empty() || out_files_.HasMore();
  if (!more) return false;
  return unacked_.empty() || inflight_bytes_ + FrameSize(FrameLimit()) <= peer_window_;
}

// Since when this side's line has been silent: from when what was handed to
// it has had time to go out at its rate (a keep-alive behind a queue of
// data would only add to the queue), but no later than a quarter of the
// idle limit after the last write, so that the other side hears of us in
// time even when the rate is taken too low.
double Engine::QuietSince() const {
  return std::max(last_sent_, std::min(line_busy_until_, last_sent_ + cfg_.idle_limit * kKeepaliveShare));
}

// For frame `fr`: how long its acknowledgement may take (see LineEstimator).
double Engine::Rto(const OutFrame& fr) const {
  return line_.Timeout(fr.ahead, peer_frame_bytes_, backoff_, cfg_.stall_limit);
}

// Only deadlines whose work is not already waiting for the line count:
// work that waits for the line is done when the line can take it.
double Engine::NextDeadline() const {
  if (phase_ == Phase::kDone) return kNoDeadline;
  double t = kNoDeadline;
  if (!connected_) {
    if (!hello_due_) t = std::min(t, last_hello_ + cfg_.hello_interval);
    t = std::min(t, start_time_ + cfg_.start_limit);
    return t;
  }
  t = std::min(t, last_heard_ + cfg_.idle_limit);
  t = std::min(t, last_progress_ + cfg_.stall_limit);
  if (!ack_due_) t = std::min(t, QuietSince() + cfg_.keepalive);
  if (hello_due_ && last_now_ - last_hello_ < kHelloAnswerGap) t = std::min(t, last_hello_ + kHelloAnswerGap);
  for (const auto& fr : unacked_) {
    if (fr.sacked || fr.order == 0) continue;
    if (fr.queued) break;
    t = std::min(t, std::max(fr.sent_at, last_ack_advance_) + Rto(fr));
    break;
  }
  if (phase_ == Phase::kClosing) {
    t = std::min(t, closing_since_ + cfg_.bye_limit);
    if (ctrl_.empty()) t = std::min(t, last_bye_ + kByeInterval);
  }
  return t;
}

void Engine::Tick(double now) {
  last_now_ = now;
  if (phase_ == Phase::kDone) return;
  if (!connected_) {
    if (now - start_time_ >= cfg_.start_limit) {
      End(true, "the other side did not answer", now);
      return;
    }
    if (now - last_hello_ >= cfg_.hello_interval) hello_due_ = true;
    return;
  }
  if (now - last_heard_ >= cfg_.idle_limit) {
    End(true, "nothing heard from the other side", now);
    return;
  }
  if (now - last_progress_ >= cfg_.stall_limit) {
    End(true, "the transfer made no progress", now);
    return;
  }
  for (auto& fr : unacked_) {
    if (fr.sacked || fr.order == 0) continue;
    if (fr.queued) break;
    // The clock runs from the later of its sending and the last sign that
    // acknowledgements flow: a slow line's queues delay them without loss.
    if (now - std::max(fr.sent_at, last_ack_advance_) >= Rto(fr)) {
      QueueAgain(&fr, false);  // the copy it waited for may still come
      txq_.push_front(fr.seq);
      ++backoff_;
      ++stats_.timeouts;
      TRACE("[%08x] timeout seq %u rto %.2f inflight %zu frames %zu bytes, rate %.0f, way back %.2f+-%.2f, txq %zu\n",
            cfg_.nonce, fr.seq, Rto(fr), unacked_.size(), inflight_bytes_, line_.Rate(), line_.way_back(),
            line_.way_back_spread(), txq_.size());
    }
    break;
  }
  if (now - QuietSince() >= cfg_.keepalive) ack_due_ = true;
  if (phase_ == Phase::kClosing) {
    if (now - closing_since_ >= cfg_.bye_limit) {
      phase_ = Phase::kDone;
      end_reason_ = "the other side did not say goodbye";
      return;
    }
    if (now - last_bye_ >= kByeInterval && ctrl_.empty()) {
      QueueCtrl(kFrameBye, {});
      last_bye_ = now;
      bye_sent_ = true;
    }
  }
}

}  // namespace hslink
