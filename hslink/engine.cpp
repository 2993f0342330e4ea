#include "hslink/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "hslink/names.h"

namespace hslink {

namespace {

// HSLINK_TRACE=1 writes what the window does to standard error.
bool Tracing() {
  static const bool on = getenv("HSLINK_TRACE") != nullptr;
  return on;
}
#define TRACE(...) \
  do {             \
    if (Tracing()) fprintf(stderr, __VA_ARGS__); \
  } while (0)

// Sequence numbers compare modulo 2^32.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

constexpr size_t kMaxFramesInFlight = 16384;
// Retransmission time (see Rto).
constexpr double kMinRto = 0.25;       // the least time for an acknowledgement's way back
constexpr double kFirstReturn = 1.0;   // its way back before any round trip was measured
constexpr int kMaxBackoff = 2;         // repeated time-outs double it at most this often
// A rate sample spans at least this long and at least a round trip, so that
// acknowledgements that arrive bunched do not make the line look faster.
constexpr double kMinRateSpan = 0.05;
constexpr double kRateGain = 0.25;     // weight of a new rate sample
constexpr double kMaxRateStep = 2;     // a sample counts for at most this times the rate so far
constexpr double kKeepaliveShare = 0.25;  // a keep-alive waits at most this share of the idle limit
constexpr double kPeerFrameDecay = 0.9;   // the other side's largest frame of late, weighed down at each frame
// A data frame holds the block of -s and room for a few small messages; on
// a line fast enough to pass that in less than kFrameTime, frames grow to
// what passes in that time, up to the largest the other side takes.
constexpr size_t kSmallMsgRoom = 64;
constexpr double kFrameTime = 0.01;
constexpr size_t kFramesAhead = 2;
constexpr uint8_t kHelloUp = 0x01;  // hello flag: the sender is up already

}  // namespace

Engine::Engine(EngineConfig cfg, std::vector<SendItem> outgoing, ReceiveStore* store)
    : cfg_(cfg),
      out_files_(std::move(outgoing)),
      in_files_(store, [this](uint8_t type, const std::vector<uint8_t>& body) {
        if (phase_ != Phase::kDone) QueueMsg(type, body);
      }) {
  if (cfg_.nonce == 0) {
    std::random_device rd;
    do cfg_.nonce = rd(); while (cfg_.nonce == 0);
  }
  cfg_.block = std::clamp<uint32_t>(cfg_.block, kMinBlock, kMaxBlock);
  auto report = [this](const FileReport& r) {
    if (on_report) on_report(r);
  };
  auto start = [this](bool outgoing, const Motion& m) {
    if (on_start) on_start(outgoing, m);
  };
  out_files_.on_report = in_files_.on_report = report;
  out_files_.on_start = in_files_.on_start = start;
}

Engine::~Engine() = default;

void Engine::Start(double now) {
  start_time_ = last_heard_ = last_progress_ = last_sent_ = now;
  hello_due_ = true;
}

// ---- input ------------------------------------------------------------------

uint8_t* Engine::InputSpace(size_t n) { return reader_.Space(n); }

void Engine::InputCommitted(size_t n, double now) {
  // When the first byte of the frame being read arrived: the bytes kept from
  // before came earlier, and a frame after one that ended here began here.
  if (reader_.Pending() == 0) pending_since_ = now;
  reader_.Commit(n);
  stats_.bytes_received += n;
  FrameReader::Frame f;
  while (phase_ != Phase::kDone && reader_.Next(&f)) {
    frame_began_ = pending_since_;
    pending_since_ = now;
    in_files_.FrameBegan(frame_began_);
    OnFrame(f, now);
  }
  stats_.garbage_bytes = reader_.skipped_bytes();
  stats_.bad_frames = reader_.bad_frames();
}

void Engine::Input(const uint8_t* p, size_t n, double now) {
  std::memcpy(InputSpace(n), p, n);
  InputCommitted(n, now);
}

void Engine::OnFrame(const FrameReader::Frame& f, double now) {
  const FrameHeader& h = f.header;
  // A sound header is the other side heard, whatever became of the payload.
  last_heard_ = now;
  if (!f.payload_ok) {
    // Its acknowledgement still counts, and the sender learns of the damage
    // from the next acknowledgement, which goes ahead of any data.
    if (connected_) OnAck(h.ack, h.sack, now);
    if (h.type == kFrameData || h.type == kFramePart) {
      TRACE("[%08x] damaged data %u expected %u\n", cfg_.nonce, h.seq, expected_);
      ack_due_ = ack_urgent_ = true;
      // Ask for it again at once when it is the one we wait for; tell of
      // the others, with the copy that came, to a side that listens.
      if (h.seq == expected_ && !held_.count(h.seq)) nak_due_ = true;
      if (peer_parts_ && !Before(h.seq, expected_) && !held_.count(h.seq)) {
        if (damage_news_.size() == kMaxDamageNews) damage_news_.pop_front();
        damage_news_.push_back({h.seq, h.flags});
      }
    }
    return;
  }
  ++stats_.frames_received;
  if (h.type == kFrameHello) {
    Hello hello;
    if (DecodeHello(f.payload, h.length, &hello)) {
      hello.version = f.payload[0];
      const bool peer_up = (f.payload[1] & kHelloUp) != 0;
      OnHello(hello, now);
      if (!peer_up && phase_ != Phase::kDone) hello_due_ = true;
    }
    return;
  }
  if (!connected_) {
    // The other side only sends these once it has seen our hello.
    if (peer_nonce_ == 0 || h.type == kFrameHello) return;
    GoUp(now);
  }
  OnAck(h.ack, h.sack, now);
  if (h.type == kFrameAck && h.length >= kDamageEntry) OnDamageNews(f.payload, h.length, now);
  if (h.type == kFrameAck && (h.flags & kFlagNak) && !unacked_.empty() && unacked_.front().seq == h.ack) {
    OutFrame& fr = unacked_.front();
    if (!fr.queued && fr.order != 0 && !fr.sacked) {
      fr.queued = true;
      fr.copy_known = true;
      sizer_.Lost(CopyBytes(fr));
      txq_.push_front(fr.seq);
      TRACE("[%08x] nak for %u\n", cfg_.nonce, fr.seq);
    }
  }
  if (phase_ == Phase::kDone) return;
  // A copy sent again is what the sender's timer waits on: its
  // acknowledgement goes ahead of data. (Data frames' flags are the copy.)
  if ((h.type == kFrameData || h.type == kFramePart) && h.flags > 1) ack_due_ = ack_urgent_ = true;
  if (h.type == kFrameData) {
    OnData(h.seq, f.payload, h.length, f.data_crcs.data(), f.data_crcs.size(), now);
  } else if (h.type == kFramePart) {
    OnPart(h.seq, f.payload, h.length, now);
  } else if (h.type == kFrameBye) {
    peer_bye_ = true;
  }
  if (h.type == kFrameData || h.type == kFramePart) {
    // The other side's frames of late, for what they make its
    // acknowledgements wait: the largest of them, forgotten slowly.
    peer_frame_bytes_ = std::max(static_cast<size_t>(kPeerFrameDecay * static_cast<double>(peer_frame_bytes_)),
                                 FrameSize(h.length));
  }
  CheckFinished(now);
}

void Engine::OnHello(const Hello& h, double now) {
  if (h.version < 1 || h.nonce == 0) return;
  if (peer_nonce_ != 0 && h.nonce != peer_nonce_) return;  // not the side we met first
  peer_nonce_ = h.nonce;
  peer_max_payload_ = std::clamp<uint32_t>(h.max_payload, 256, kMaxPayload);
  peer_window_ = std::max<uint32_t>(h.window, 16 * 1024);
  const uint8_t spoken = std::min(h.version, cfg_.version);
  in_files_.peer_resumes = out_files_.peer_resumes = spoken >= kResumeVersion;
  out_files_.peer_compact = spoken >= kCompactVersion;
  peer_parts_ = spoken >= kPartsVersion;
  in_files_.peer_proves = spoken >= kProofVersion;
  if (h.peer_nonce == cfg_.nonce) peer_saw_us_ = true;
  if (!connected_ && peer_saw_us_) GoUp(now);
}

void Engine::GoUp(double now) {
  connected_ = true;
  last_ack_advance_ = now;
  phase_ = Phase::kUp;
  last_progress_ = now;
  hello_due_ = true;  // tell the other side that we are up
}

void Engine::OnAck(uint32_t ack, uint32_t sack, double now) {
  if (unacked_.empty()) return;
  if (Before(next_seq_, ack)) return;  // acknowledges what was never sent
  bool progress = false;
  double sample = -1;
  bool repaired = false;  // the acknowledgement waited for a frame sent again
  size_t delivered = 0;
  // A round trip is taken from a frame sent once whose arrival is heard of
  // first now; less what its own queue explains, which is counted afresh
  // from the bytes in flight.
  auto take_sample = [&](const OutFrame& fr) {
    last_round_trip_ = now - fr.sent_at;
    sample = std::max(0.0, last_round_trip_ - static_cast<double>(fr.ahead) / LineRate());
  };
  while (!unacked_.empty() && Before(unacked_.front().seq, ack)) {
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
      else if (!fr.sacked && fr.data_bytes > 0) take_sample(fr);
    }
    if (!fr.sacked) {
      delivered += fr.bytes.size();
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
    if (repaired) sample = -1;
  }
  if (unacked_.empty()) {
    NoteReturn(sample);
    MeasureRate(delivered, now);
    return;
  }
  const uint32_t base = unacked_.front().seq;
  for (int i = 0; i < 32; ++i) {
    if (!(sack & (1u << i))) continue;
    const uint32_t s = ack + 1 + static_cast<uint32_t>(i);
    if (Before(s, base)) continue;
    const size_t idx = s - base;
    if (idx >= unacked_.size()) break;
    OutFrame& fr = unacked_[idx];
    if (!fr.sacked && fr.order) {
      fr.sacked = true;
      sacked_bytes_ += fr.bytes.size();
      sizer_.Arrived(CopyBytes(fr));
      last_ack_advance_ = now;
      delivered_order_ = std::max(delivered_order_, ArrivedOrder(fr));
      delivered += fr.bytes.size();
      // With the acknowledgement unmoved, a new mark is a fresh arrival (when
      // it moved, frames long held can come into the marks' reach).
      if (fr.copy_known && !progress) take_sample(fr);
    }
  }
  NoteReturn(sample);
  MeasureRate(delivered, now);
  // The line keeps order: a frame sent before one that arrived is lost.
  // Only frames the acknowledgement can speak of count; of those beyond its
  // reach nothing is known yet.
  std::vector<uint32_t> lost;
  for (auto& fr : unacked_) {
    if (Before(ack + 32, fr.seq)) break;
    if (fr.order == 0 || fr.order > delivered_order_) {
      if (fr.tx <= 1) break;  // everything after went out later still
      continue;
    }
    if (!fr.sacked && !fr.queued) {
      fr.queued = true;
      fr.copy_known = true;
      sizer_.Lost(CopyBytes(fr));
      lost.push_back(fr.seq);
    }
  }
  if (!lost.empty()) TRACE("[%08x] lost %zu frames from %u (ack %u sack %08x)\n", cfg_.nonce, lost.size(), lost[0], ack, sack);
  txq_.insert(txq_.begin(), lost.begin(), lost.end());
}

// Since when this side's line has been silent: from when what was handed to
// it has had time to go out at its rate (a keep-alive behind a queue of
// data would only add to the queue), but no later than a quarter of the
// idle limit after the last write, so that the other side hears of us in
// time even when the rate is taken too low.
double Engine::QuietSince() const {
  return std::max(last_sent_, std::min(line_busy_until_, last_sent_ + cfg_.idle_limit * kKeepaliveShare));
}

// The acknowledgement's way back, smoothed (a sample < 0: none).
void Engine::NoteReturn(double sample) {
  if (sample < 0) return;
  if (!have_rtt_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
    have_rtt_ = true;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - sample);
    srtt_ = 0.875 * srtt_ + 0.125 * sample;
  }
}

// The measured rate, never below what the line has shown it carries at the
// least; before any acknowledgement the port's speed.
double Engine::LineRate() const {
  if (least_rate_ <= 0) return cfg_.line_rate;
  return have_rate_ ? std::max(rate_, least_rate_) : least_rate_;
}

// Bytes acknowledged over time, in spans that begin at an acknowledgement
// and end at a later one while frames were in flight all along; a line that
// fell idle ends the span, so idle time does not count.
void Engine::MeasureRate(size_t delivered, double now) {
  if (delivered == 0) return;
  delivered_bytes_ += delivered;
  // The line carried all this since the first frame went out: it is at
  // least that fast.
  if (now > first_sent_at_)
    least_rate_ = std::max(least_rate_, static_cast<double>(delivered_bytes_) / (now - first_sent_at_));
  if (meas_start_ < 0) {
    meas_start_ = now;
    meas_bytes_ = 0;
  } else {
    meas_bytes_ += delivered;
    const double span = now - meas_start_;
    if (span >= std::max(kMinRateSpan, last_round_trip_)) {
      // Acknowledgements that come bunched (the other side's queue ran
      // empty) make one span look faster than the line: a sample counts
      // for at most twice the rate so far.
      const double sample = std::min(static_cast<double>(meas_bytes_) / span,
                                     have_rate_ ? kMaxRateStep * rate_ : HUGE_VAL);
      rate_ = have_rate_ ? (1 - kRateGain) * rate_ + kRateGain * sample : sample;
      have_rate_ = true;
      TRACE("[%08x] rate %.0f (sample %.0f over %.3f s) way back %.3f inflight %zu\n", cfg_.nonce, rate_, sample, span,
            srtt_, inflight_bytes_);
      meas_start_ = now;
      meas_bytes_ = 0;
    }
  }
  if (unacked_.empty()) meas_start_ = -1;
}

// For frame `fr`: the time the bytes in flight when it went out take at the
// line's rate (it is the last of them), plus the acknowledgement's way back:
// measured, or before any measurement a second and as long again as the most
// bytes ever in flight take (it may wait behind as much data going the other
// way).
double Engine::Rto(const OutFrame& fr) const {
  const double queue = static_cast<double>(fr.ahead) / LineRate();
  double back = have_rtt_ ? std::max(kMinRto, 1.25 * srtt_ + 4 * rttvar_)
                          : kFirstReturn + static_cast<double>(most_inflight_) / LineRate();
  // While the other side sends data the acknowledgement rides in the header
  // of its next frame, which waits for the one going out to end.
  back += static_cast<double>(peer_frame_bytes_) / LineRate();
  // A noisy line loses frames without being overloaded: back off only a little.
  back *= std::pow(2.0, std::min(backoff_, kMaxBackoff));
  // Past the stall limit the transfer has ended anyway.
  return std::min(queue + back, cfg_.stall_limit);
}

void Engine::OnData(uint32_t seq, const uint8_t* p, size_t n, const uint32_t* crcs, size_t ncrcs, double now) {
  ack_due_ = true;
  if (seq == expected_ || Before(seq, expected_)) TRACE("[%08x] %.2f data %u expected %u\n", cfg_.nonce, now, seq, expected_);
  if (seq == expected_) {
    // It fills a gap: the sender holds what came after it unfinished.
    if (!held_.empty()) ack_urgent_ = true;
    if (!Deliver(p, n, crcs, ncrcs, now)) return;
    ++expected_;
    last_progress_ = now;
    for (auto it = held_.find(expected_); it != held_.end() && phase_ != Phase::kDone; it = held_.find(expected_)) {
      const HeldFrame held = std::move(it->second);
      held_.erase(it);
      held_bytes_ -= held.Size();
      if (!Deliver(held.payload.data(), held.payload.size(), held.data_crcs.data(), held.data_crcs.size(), now)) return;
      ++expected_;
    }
    // Parts of frames that came whole meanwhile are of no more use.
    while (!parts_.empty() && Before(parts_.begin()->first, expected_)) {
      parts_bytes_ -= parts_.begin()->second.payload.size();
      parts_.erase(parts_.begin());
    }
  } else if (Before(expected_, seq)) {
    if (held_.count(seq) || seq - expected_ > kMaxFramesInFlight) return;
    if (held_bytes_ + n > cfg_.window + kMaxPayload) return;
    ack_urgent_ = true;  // the sender learns of the gap at once
    HeldFrame held{std::vector<uint8_t>(p, p + n), std::vector<uint32_t>(crcs, crcs + ncrcs)};
    held_bytes_ += held.Size();
    held_.emplace(seq, std::move(held));
  }
}

// A part of a frame sent again: when the last of its bytes has come, the
// frame is taken as if it had come whole.
void Engine::OnPart(uint32_t seq, const uint8_t* p, size_t n, double now) {
  ack_due_ = true;
  if (n < kPartHeader) return;
  const uint32_t offset = LoadU32(p);
  const uint32_t total = LoadU32(p + 4);
  const size_t len = n - kPartHeader;
  if (total == 0 || total > kMaxPayload || offset > total || len > total - offset) return;
  if (Before(seq, expected_) || held_.count(seq) || seq - expected_ > kMaxFramesInFlight) return;
  auto [it, fresh] = parts_.try_emplace(seq);
  Assembly& a = it->second;
  if (fresh) {
    if (held_bytes_ + parts_bytes_ + total > cfg_.window + kMaxPayload) {
      parts_.erase(it);
      return;
    }
    a.payload.resize(total);
    a.have.assign(total, false);
    parts_bytes_ += total;
  }
  if (a.payload.size() != total) return;  // not this frame's
  std::memcpy(a.payload.data() + offset, p + kPartHeader, len);
  for (size_t i = offset; i < offset + len; ++i) {
    if (!a.have[i]) {
      a.have[i] = true;
      ++a.got;
    }
  }
  if (a.got < total) return;
  std::vector<uint8_t> payload = std::move(a.payload);
  parts_bytes_ -= total;
  parts_.erase(it);
  std::vector<uint32_t> crcs;
  PayloadCrc(payload.data(), payload.size(), &crcs);
  OnData(seq, payload.data(), payload.size(), crcs.data(), crcs.size(), now);
}

bool Engine::Deliver(const uint8_t* p, size_t n, const uint32_t* crcs, size_t ncrcs, double now) {
  size_t i = 0, k = 0;
  while (i < n) {
    if (i + kMsgHeader > n) break;
    const uint8_t type = p[i];
    const size_t len = LoadU16(p + i + 1);
    if (i + kMsgHeader + len > n) break;
    uint32_t dc = 0;
    const size_t data_head = GetDataHead(type, p + i + kMsgHeader, len);
    if (data_head) {
      if (k >= ncrcs) break;
      dc = crcs[k++];
    }
    if (!OnMessage(type, p + i + kMsgHeader, len, dc, now)) {
      End(false, "protocol error from the other side", now);
      return false;
    }
    if (data_head) stored_data_ += len - data_head;
    if (phase_ == Phase::kDone) return false;
    i += kMsgHeader + len;
  }
  if (i != n) {
    End(false, "protocol error from the other side", now);
    return false;
  }
  return true;
}

bool Engine::OnMessage(uint8_t type, const uint8_t* p, size_t n, uint32_t data_crc, double now) {
  switch (type) {
    case kMsgFile:
    case kMsgFileCompact: {
      FileMsg m;
      return GetFileMsg(type, p, n, &m) && in_files_.OnFile(m, now);
    }
    case kMsgData:
    case kMsgDataCompact: {
      DataHead h;
      const size_t head = GetDataHead(type, p, n, &h);
      return head > 0 && in_files_.OnData(h, p + head, n - head, data_crc, now);
    }
    case kMsgEnd:
    case kMsgEndCompact: {
      EndMsg m;
      return GetEndMsg(type, p, n, &m) && in_files_.OnEnd(m, now);
    }
    case kMsgSkip: {
      SkipMsg m;
      return GetSkipMsg(p, n, &m) && in_files_.OnSkip(m, now);
    }
    case kMsgFrom: {
      FromMsg m;
      return GetFromMsg(p, n, &m) && in_files_.OnFrom(m, now);
    }
    case kMsgDone:
      peer_done_ = true;
      return true;
    case kMsgResult: {
      ResultMsg m;  // its name is for the other side's log only
      if (!GetResultMsg(p, n, &m)) return false;
      out_files_.OnResult(m.id, m.code, now);
      CheckFinished(now);
      return true;
    }
    case kMsgResume: {
      ResumeMsg m;
      if (!GetResumeMsg(p, n, &m)) return false;
      out_files_.OnResume(m);
      return true;
    }
    default:
      return true;  // a later version's message: not ours to act on
  }
}

void Engine::StoreReady(double now) {
  in_files_.StoreReady();
  CheckFinished(now);
}

void Engine::QueueMsg(uint8_t type, const std::vector<uint8_t>& body) { AppendMsg(msgs_, type, body); }

// ---- output -----------------------------------------------------------------

// The largest payload of a data frame now.
size_t Engine::FrameLimit() const {
  const size_t floor = cfg_.block + kDataMsgOverhead + kSmallMsgRoom;
  const double by_rate = LineRate() * kFrameTime;
  const size_t want = by_rate > static_cast<double>(floor) ? static_cast<size_t>(std::min(by_rate, 1.0 * kMaxPayload)) : floor;
  // On a noisy line, what its error rate makes best.
  return sizer_.Payload(std::min<size_t>(peer_max_payload_, want));
}

// How many bytes of new frames one Gather() builds at most: two frames, or
// what the line passes in two frames' time on a fast line.
size_t Engine::BuildAhead() const {
  return std::max(kFramesAhead * FrameSize(FrameLimit()), static_cast<size_t>(kFramesAhead * LineRate() * kFrameTime));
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

uint32_t Engine::SackBits() const {
  uint32_t bits = 0;
  for (auto it = held_.upper_bound(expected_); it != held_.end(); ++it) {
    const uint32_t d = it->first - expected_ - 1;
    if (d >= 32) break;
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
    if (Before(d.seq, expected_) || held_.count(d.seq)) continue;  // come whole since
    news.resize(news.size() + kDamageEntry);
    StoreU32(news.data() + news.size() - kDamageEntry, d.seq);
    news.back() = d.copy;
  }
  damage_news_.clear();
  ctrl_ = EncodeFrame(h, news.data(), news.size());
  nak_due_ = ack_urgent_ = false;
}

// Frames that reached the other side damaged: when the copy that came is
// the last one sent, the frame is lost and goes again at once; and frames
// sent before it that it has not heard of are lost too (the line keeps order).
void Engine::OnDamageNews(const uint8_t* p, size_t n, double now) {
  (void)now;
  if (unacked_.empty()) return;
  uint64_t newest = 0;
  for (size_t i = 0; i + kDamageEntry <= n; i += kDamageEntry) {
    const uint32_t seq = LoadU32(p + i);
    const uint8_t copy = p[i + 4];
    const uint32_t base = unacked_.front().seq;
    if (Before(seq, base) || seq - base >= unacked_.size()) continue;
    OutFrame& fr = unacked_[seq - base];
    if (fr.sacked || fr.queued || fr.order == 0 || copy != static_cast<uint8_t>(fr.tx)) continue;
    newest = std::max(newest, fr.order);
    fr.queued = true;
    fr.copy_known = true;
    sizer_.Lost(CopyBytes(fr));
    txq_.push_front(fr.seq);
    TRACE("[%08x] damaged on arrival %u copy %u\n", cfg_.nonce, seq, copy);
  }
  if (newest > delivered_order_) {
    delivered_order_ = newest;
    // The ordering rule of OnAck, for what this news proves.
    for (auto& fr : unacked_) {
      if (fr.order == 0 || fr.order >= newest) continue;
      if (!fr.sacked && !fr.queued) {
        fr.queued = true;
        fr.copy_known = true;
        sizer_.Lost(CopyBytes(fr));
        txq_.push_back(fr.seq);
      }
    }
  }
  // The send queue stays in sequence order: the oldest loss first.
  std::sort(txq_.begin(), txq_.end(), [](uint32_t a, uint32_t b) { return Before(a, b); });
  txq_.erase(std::unique(txq_.begin(), txq_.end()), txq_.end());
}

// The send order that an arrival of the frame proves: its last copy's when
// every earlier copy is known lost, else only its first copy's.
uint64_t Engine::ArrivedOrder(const OutFrame& fr) { return fr.copy_known ? fr.order : fr.first_order; }

// The bytes of the frame's last copy that met the line as one: the frame, or one of its parts.
size_t Engine::CopyBytes(const OutFrame& fr) { return fr.parts.empty() ? fr.bytes.size() : fr.parts.front().size(); }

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
  if (hello_due_ && now - last_hello_ >= (connected_ ? 0.1 : 0.0)) {
    Hello h;
    h.version = cfg_.version;
    h.nonce = cfg_.nonce;
    h.peer_nonce = peer_nonce_;
    h.max_payload = kMaxPayload;  // the reader takes any frame
    h.window = cfg_.window;
    h.files = static_cast<uint32_t>(out_files_.size());
    std::vector<uint8_t> p = EncodeHello(h);
    if (connected_) p[1] |= kHelloUp;
    QueueCtrl(kFrameHello, p);
    hello_due_ = false;
    last_hello_ = now;
  } else if (phase_ == Phase::kClosing && now - last_bye_ >= 0.5) {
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
      if (unacked_.empty() || Before(seq, unacked_.front().seq)) continue;
      OutFrame& fr = unacked_[seq - unacked_.front().seq];
      if (fr.sacked) continue;
      // A frame sent again that is larger than the line's damage allows now
      // goes in parts, to a side that takes them.
      if (fr.parts_sent == fr.parts.size()) {
        const size_t limit = FrameLimit();
        if (peer_parts_ && fr.tx > 0 && fr.bytes.size() > FrameSize(limit))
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
    line_busy_until_ = std::max(now, line_busy_until_) + static_cast<double>(n) / LineRate();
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
    if (unacked_.empty() || Before(pc.seq, unacked_.front().seq)) continue;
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
      const bool stale = unacked_.empty() || Before(seq, unacked_.front().seq) ||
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
  most_inflight_ = std::max(most_inflight_, inflight_bytes_);
  if (fr->tx == 0) {
    if (fr->seq == 0) first_sent_at_ = now;
    fr->first_order = fr->order;
    sizer_.Went();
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
  // Once up, answers to hellos go at most every 0.1 s (see Gather).
  if (hello_due_ && (!connected_ || last_now_ - last_hello_ >= 0.1)) return true;
  if (!connected_) return false;
  if (ack_due_ || nak_due_) return true;
  if (phase_ == Phase::kClosing) return false;  // byes come from Tick
  for (uint32_t seq : txq_) {
    if (unacked_.empty() || Before(seq, unacked_.front().seq)) continue;
    if (!unacked_[seq - unacked_.front().seq].sacked) return true;
  }
  const bool more = !msgs_.empty() || out_files_.HasMore();
  if (!more) return false;
  return unacked_.empty() || inflight_bytes_ + FrameSize(FrameLimit()) <= peer_window_;
}

// Only deadlines whose work is not already waiting for the line count:
// work that waits for the line is done when the line can take it.
double Engine::NextDeadline() const {
  if (phase_ == Phase::kDone) return 1e18;
  double t = 1e18;
  if (!connected_) {
    if (!hello_due_) t = std::min(t, last_hello_ + cfg_.hello_interval);
    t = std::min(t, start_time_ + cfg_.start_limit);
    return t;
  }
  t = std::min(t, last_heard_ + cfg_.idle_limit);
  t = std::min(t, last_progress_ + cfg_.stall_limit);
  if (!ack_due_) t = std::min(t, QuietSince() + cfg_.keepalive);
  if (hello_due_ && last_now_ - last_hello_ < 0.1) t = std::min(t, last_hello_ + 0.1);
  for (const auto& fr : unacked_) {
    if (fr.sacked || fr.order == 0) continue;
    if (fr.queued) break;
    t = std::min(t, std::max(fr.sent_at, last_ack_advance_) + Rto(fr));
    break;
  }
  if (phase_ == Phase::kClosing) {
    t = std::min(t, closing_since_ + cfg_.bye_limit);
    if (ctrl_.empty()) t = std::min(t, last_bye_ + 0.5);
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
      fr.queued = true;
      fr.copy_known = false;  // the copy it waited for may still come
      sizer_.Lost(CopyBytes(fr));
      txq_.push_front(fr.seq);
      ++backoff_;
      ++stats_.timeouts;
      TRACE("[%08x] timeout seq %u rto %.2f inflight %zu frames %zu bytes, rate %.0f, way back %.2f+-%.2f, txq %zu\n",
            cfg_.nonce, fr.seq, Rto(fr), unacked_.size(), inflight_bytes_, LineRate(), srtt_, rttvar_, txq_.size());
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
    if (now - last_bye_ >= 0.5 && ctrl_.empty()) {
      QueueCtrl(kFrameBye, {});
      last_bye_ = now;
      bye_sent_ = true;
    }
  }
}

void Engine::CheckFinished(double now) {
  if (phase_ == Phase::kUp) {
    const bool ours = out_files_.Settled() && msgs_.empty() && unacked_.empty();
    const bool theirs = peer_done_ && !in_files_.Busy();
    if (ours && theirs) {
      phase_ = Phase::kClosing;
      closing_since_ = now;
      last_bye_ = -1e9;
    }
  }
  if (phase_ == Phase::kClosing && peer_bye_ && bye_sent_ && partial_.empty() && ctrl_.empty()) {
    phase_ = Phase::kDone;
  }
}

void Engine::End(bool lost, const std::string& why, double now) {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  lost_ = lost;
  end_reason_ = why;
  all_ok_ = false;
  out_files_.Cut(lost ? 'l' : 'e', why, now);
  in_files_.Cut(lost ? 'L' : 'E', why, now);
  partial_.clear();
  ctrl_.clear();
}

void Engine::LineLost(double now, const std::string& why) {
  if (phase_ == Phase::kClosing) {
    phase_ = Phase::kDone;  // everything was settled; only the goodbye is missing
    return;
  }
  End(true, why, now);
}

void Engine::Abort(double now, const std::string& why) { End(false, why, now); }

// The file whose bytes are being acknowledged, with the file bytes
// acknowledged this way so far.
Motion Engine::Outgoing() const {
  Motion m = out_files_.Progress(acked_id_, acked_end_);
  m.total_done = acked_data_;
  return m;
}

Motion Engine::Incoming() const {
  Motion m = in_files_.Current();
  m.total_done = stored_data_;
  return m;
}

Engine::Stats Engine::stats() const {
  Stats s = stats_;
  s.frame_payload = FrameLimit();
  s.error_rate = sizer_.ErrorRate();
  return s;
}

}  // namespace hslink
