#include "hslink/engine.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "hslink/trace.h"

namespace hslink {

namespace {

constexpr double kPeerFrameDecay = 0.9;  // the other side's largest frame of late, weighed down at each frame
// What the other side's hello is taken to say at the least: a payload
// smaller than this, or a window smaller than this, would stall the
// transfer, so neither is believed.
constexpr uint32_t kLeastPeerPayload = 256;
constexpr uint32_t kLeastPeerWindow = 16 * 1024;

}  // namespace

Engine::Engine(EngineConfig cfg, std::vector<SendItem> outgoing, ReceiveStore* store)
    : cfg_(cfg),
      line_(cfg.line_rate),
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
      ack_due_ = true;
      SawSeq(h.seq);
      const bool wanted = !SeqBefore(h.seq, expected_) && !held_.count(h.seq);
      if (peer_parts_) {
        // News of it, with the copy that came, to a side that listens; an
        // acknowledgement goes ahead of data only for news.
        if (wanted) {
          if (damage_news_.size() == kMaxDamageNews) damage_news_.pop_front();
          damage_news_.push_back({h.seq, h.flags});
          ack_urgent_ = true;
        }
      } else {
        // A side without news is asked for the frame we wait for at once.
        ack_urgent_ = true;
        if (h.seq == expected_ && wanted) nak_due_ = true;
      }
    }
    return;
  }
  ++stats_.frames_received;
  if (h.type == kFrameHello) {
    Hello hello;
    if (DecodeHello(f.payload, h.length, &hello)) {
      const bool peer_up = (hello.flags & kHelloUp) != 0;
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
  if (h.type == kFrameAck && h.length >= kDamageEntry) OnDamageNews(h.ack, f.payload, h.length, now);
  // The flag names no copy: only a side that sends no news, and so sends
  // parts to no one, is taken at its word.
  if (!peer_parts_ && h.type == kFrameAck && (h.flags & kFlagNak) && !unacked_.empty() &&
      unacked_.front().seq == h.ack) {
    OutFrame& fr = unacked_.front();
    if (!fr.queued && fr.order != 0 && !fr.sacked) {
      QueueAgain(&fr, true);
      txq_.push_front(fr.seq);
      TRACE("[%08x] nak for %u\n", cfg_.nonce, fr.seq);
    }
  }
  if (phase_ == Phase::kDone) return;
  // A frame past one whose header never came: only the acknowledgement tells
  // the sender, and it goes ahead of data. (Frames that arrive behind a gap
  // the sender knows of, or fill it, wait for the next data frame's header.)
  if ((h.type == kFrameData || h.type == kFramePart) && SawSeq(h.seq)) ack_urgent_ = true;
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

// The frame `seq` came with a sound header: true when it is past frames
// whose headers never came.
bool Engine::SawSeq(uint32_t seq) {
  const bool skipped = SeqBefore(next_unseen_, seq);
  if (!SeqBefore(seq, next_unseen_)) next_unseen_ = seq + 1;
  return skipped;
}

void Engine::OnHello(const Hello& h, double now) {
  if (h.version < 1 || h.nonce == 0) return;
  if (peer_nonce_ != 0 && h.nonce != peer_nonce_) return;  // not the side we met first
  peer_nonce_ = h.nonce;
  peer_max_payload_ = std::clamp<uint32_t>(h.max_payload, kLeastPeerPayload, kMaxPayload);
  peer_window_ = std::max<uint32_t>(h.window, kLeastPeerWindow);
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

void Engine::OnData(uint32_t seq, const uint8_t* p, size_t n, const uint32_t* crcs, size_t ncrcs, double now) {
  ack_due_ = true;
  if (seq == expected_ || SeqBefore(seq, expected_)) TRACE("[%08x] %.2f data %u expected %u\n", cfg_.nonce, now, seq, expected_);
  if (SeqBefore(seq, expected_) || held_.count(seq)) ++stats_.duplicates;
  if (seq == expected_) {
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
    while (!parts_.empty() && SeqBefore(parts_.begin()->first, expected_)) {
      parts_bytes_ -= parts_.begin()->second.payload.size();
      parts_.erase(parts_.begin());
    }
  } else if (SeqBefore(expected_, seq)) {
    if (held_.count(seq) || seq - expected_ > kMaxFramesInFlight) return;
    if (held_bytes_ + n > cfg_.window + kMaxPayload) return;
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
  if (SeqBefore(seq, expected_) || held_.count(seq) || seq - expected_ > kMaxFramesInFlight) return;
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

void Engine::CheckFinished(double now) {
  if (phase_ == Phase::kUp) {
    const bool ours = out_files_.Settled() && msgs_.empty() && unacked_.empty();
    const bool theirs = peer_done_ && !in_files_.Busy();
    if (ours && theirs) {
      phase_ = Phase::kClosing;
      closing_since_ = now;
      last_bye_ = kLongAgo;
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
