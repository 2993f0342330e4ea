#include "hslink/outgoing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hslink/proof.h"
#include "hslink/wire.h"

namespace hslink {

namespace {

// A data message shorter than this is not started in a frame that already
// holds something: the next frame takes it whole.
constexpr size_t kMinDataPiece = 512;
// Files are read this much at a time.
constexpr size_t kReadAhead = 1u << 20;

}  // namespace

OutgoingFiles::OutgoingFiles(std::vector<SendItem> items) {
  uint32_t id = 1;
  for (auto& item : items) {
    OutFile f;
    f.item = std::move(item);
    f.id = id++;
    out_.push_back(std::move(f));
  }
}

OutgoingFiles::~OutgoingFiles() {
  for (auto& f : out_) Close(f);
}

void OutgoingFiles::Close(OutFile& f) {
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  if (ahead_file_ == static_cast<size_t>(&f - out_.data())) ahead_file_ = kNone;
}

const uint8_t* OutgoingFiles::Read(size_t index, uint64_t pos, size_t n, size_t* got) {
  if (ahead_file_ != index || pos < ahead_at_ || pos + n > ahead_at_ + ahead_len_) {
    if (!ahead_) ahead_.reset(new uint8_t[kReadAhead]);  // no zero fill: read over at once
    ahead_file_ = kNone;
    ahead_len_ = 0;
    const int fd = out_[index].fd;
    // Only what was offered is sent: no read to find the end of a small file.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadAhead, std::max(out_[index].size, pos + n) - pos));
    while (ahead_len_ < want) {
      const ssize_t r = pread(fd, ahead_.get() + ahead_len_, want - ahead_len_, static_cast<off_t>(pos + ahead_len_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return nullptr;
      if (r == 0) break;
      ahead_len_ += static_cast<size_t>(r);
    }
    ahead_file_ = index;
    ahead_at_ = pos;
  }
  *got = static_cast<size_t>(std::min<uint64_t>(n, ahead_at_ + ahead_len_ - pos));
  return ahead_.get() + (pos - ahead_at_);
}

void OutgoingFiles::Report(OutFile& f, char status, const std::string& reason, double now) {
  Close(f);
  f.state = OutFile::kClosed;
  FileReport r;
  r.status = status;
  r.outgoing = true;
  r.log_path = f.item.log_path;
  r.name = f.item.name;
  r.size = f.size;
  r.moved = f.moved;
  r.seconds = f.started > 0 ? now - f.started : 0;
  r.reason = reason;
  if (status != 'h') all_ok_ = false;
  if (on_report) on_report(r);
}

// The file message, once the file is open. False when it does not fit.
bool OutgoingFiles::Announce(OutFile& f, FramePayload& pl, double now) {
  FileMsg msg;
  msg.id = f.id;
  msg.name = f.item.name.substr(0, kMaxNameLength);
  // Size and time are not known yet: room for their largest.
  msg.size = msg.mtime = UINT64_MAX;
  if (!pl.Fits(FileMsgSize(msg, peer_compact))) return false;
  f.started = now;
  if (f.item.host_path.empty()) {
    Report(f, 'e', "file not found", now);
    return true;
  }
  f.fd = open(f.item.host_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = f.fd < 0 ? errno : EISDIR;
    Report(f, 'e', err == ENOENT ? "file not found" : ErrText(err), now);
    return true;
  }
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime = static_cast<int64_t>(st.st_mtime);
  msg.size = f.size;
  msg.mtime = static_cast<uint64_t>(f.mtime);
  PutFileMsg(pl.frame, msg, peer_compact);
  f.state = OutFile::kSending;
  f.awaiting = peer_resumes && f.size > kAnswerFirst;
  ++results_pending_;
  if (on_start) on_start(true, Motion::Begun(f.item.name, f.size, now));
  return true;
}

// One data message of the file, as large as the frame allows. False when
// the frame has no room left for it.
bool OutgoingFiles::PutData(size_t index, FramePayload& pl, std::vector<uint32_t>& data_crcs, double now) {
  OutFile& f = out_[index];
  const DataHead head{f.id, f.pos};
  const size_t head_size = DataHeadSize(head, peer_compact);
  const size_t room = std::min(pl.limit > pl.size() + head_size ? pl.limit - pl.size() - head_size : 0,
                               kMaxMsgBody - (head_size - kMsgHeader));
  const uint64_t left = f.size - f.pos;
  if (room == 0 || (room < std::min<uint64_t>(kMinDataPiece, left) && !pl.empty())) return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, left));
  size_t got = 0;
  const uint8_t* d = Read(index, f.pos, n, &got);
  if (!d) {
    const int err = errno;
    AppendMsg(pl.frame, kMsgSkip, SkipBody({f.id}));
    --results_pending_;
    Report(f, 'e', "read error: " + ErrText(err), now);
    return true;
  }
  if (got < n) f.size = f.pos + got;  // the file shrank while it went out
  if (got == 0) return true;
  const size_t at = pl.frame.size();
  pl.frame.resize(at + head_size);
  PutDataHead(pl.frame.data() + at, head, got, peer_compact);
  pl.frame.insert(pl.frame.end(), d, d + got);
  const uint32_t dc = Crc32(d, got);
  f.crc = Crc32Combine(f.crc, dc, got);
  data_crcs.push_back(dc);
  f.pos += got;
  f.moved += got;
  return true;
}

bool OutgoingFiles::Fill(FramePayload& pl, std::vector<uint32_t>& data_crcs, double now) {
  const size_t start = pl.size();
  while (pl.Fits(kMsgHeader + 1)) {
    if (streaming_ == kNone) {
      if (!again_.empty()) {
        streaming_ = again_.front();
        again_.pop_front();
      } else if (next_ < out_.size()) {
        OutFile& f = out_[next_];
        if (!Announce(f, pl, now)) break;
        if (f.state == OutFile::kSending) streaming_ = next_;
        ++next_;
        continue;
      } else {
        if (results_pending_ == 0 && !done_queued_) {
          AppendMsg(pl.frame, kMsgDone, {});
          done_queued_ = true;
        }
        break;
      }
    }
    OutFile& f = out_[streaming_];
    if (f.state != OutFile::kSending) {
      streaming_ = kNone;  // settled meanwhile
      continue;
    }
    if (f.awaiting) break;  // one round trip for a large file
    if (f.from_due) {
      if (!pl.Fits(kMaxFromMsg)) break;
      AppendMsg(pl.frame, kMsgFrom, FromBody({f.id, f.pos, f.has_proof, f.proof}));
      f.from_due = false;
      continue;
    }
    if (f.pos < f.size) {
      if (!PutData(streaming_, pl, data_crcs, now)) break;
      continue;
    }
    if (!pl.Fits(kMaxEndMsg)) break;
    PutEndMsg(pl.frame, EndMsg{f.id, f.pos, f.crc}, peer_compact);
    // Closed now so that many small files in flight hold no descriptors; a
    // resume opens it again.
    Close(f);
    f.state = OutFile::kEnded;
    streaming_ = kNone;
  }
  return pl.size() > start;
}

void OutgoingFiles::OnResult(uint32_t id, uint8_t code, double now) {
  if (id == 0 || id > out_.size()) return;
  OutFile& f = out_[id - 1];
  if (f.state != OutFile::kSending && f.state != OutFile::kEnded) return;
  switch (code) {
    case kResultOk:
      Report(f, 'h', "", now);
      break;
    case kResultHave:
      Report(f, 'h', "stored at an earlier call", now);
      break;
    case kResultRefused:
      Report(f, 'e', "refused by the other side (name taken)", now);
      break;
    case kResultBadCrc:
      Report(f, 'e', "arrived damaged", now);
      break;
    case kResultNoRoom:
      Report(f, 'e', "refused by the other side (no room on its disk)", now);
      break;
    default:
      Report(f, 'e', "the other side could not store it", now);
      break;
  }
  --results_pending_;
  again_.erase(std::remove(again_.begin(), again_.end(), static_cast<size_t>(id - 1)), again_.end());
}

void OutgoingFiles::OnResume(const ResumeMsg& m) {
  const uint32_t id = m.id;
  const uint64_t offset = m.offset;
  if (id == 0 || id > out_.size()) return;
  const size_t index = id - 1;
  OutFile& f = out_[index];
  if (f.state != OutFile::kSending && f.state != OutFile::kEnded) return;
  if (f.resumed) {
    // A receiver that could not take our proof has the file from its start.
    if (offset != 0 || f.restarted) return;
    f.restarted = true;
  }
  f.resumed = true;
  f.awaiting = false;
  if (f.fd < 0) f.fd = open(f.item.host_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The receiver's part counts only when it is the start of this very file,
  // unchanged since it was announced. Without the file a read error follows
  // and gives the file up.
  struct stat st;
  const bool unchanged = f.fd >= 0 && fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == f.size &&
                         static_cast<int64_t>(st.st_mtime) == f.mtime;
  uint32_t mine = 0;
  const bool same = unchanged && offset <= f.size &&
                    PrefixDigests(f.fd, offset, m.has_challenge ? &m.challenge : nullptr, &mine, &f.proof) &&
                    mine == m.crc;
  f.pos = same ? offset : 0;
  f.crc = same ? m.crc : 0;
  f.has_proof = same && offset > 0 && m.has_challenge;
  f.from_due = true;
  if (f.state == OutFile::kEnded) {
    f.state = OutFile::kSending;
    again_.push_back(index);
  }
}

void OutgoingFiles::FirstOnLine(uint32_t id, double now) {
  if (id > 0 && id <= out_.size()) out_[id - 1].started = now;
}

void OutgoingFiles::Cut(char status, const std::string& why, double now) {
  for (auto& f : out_)
    if (f.state != OutFile::kClosed) Report(f, status, why, now);
  again_.clear();
  streaming_ = kNone;
}

bool OutgoingFiles::HasMore() const {
  if (streaming_ != kNone) return !out_[streaming_].awaiting || out_[streaming_].state != OutFile::kSending;
  return !again_.empty() || next_ < out_.size() || (!done_queued_ && results_pending_ == 0);
}

bool OutgoingFiles::Settled() const {
  return next_ >= out_.size() && streaming_ == kNone && again_.empty() && results_pending_ == 0 && done_queued_;
}

Motion OutgoingFiles::Progress(uint32_t acked_id, uint64_t acked_end) const {
  Motion m;
  // Files are settled mostly in order: the search starts after those settled
  // already, so that a long list costs nothing per call.
  while (first_open_ < out_.size() && out_[first_open_].state == OutFile::kClosed) ++first_open_;
  for (size_t i = first_open_; i < out_.size(); ++i) {
    const OutFile& f = out_[i];
    if (f.state == OutFile::kWaiting) break;
    if (f.state == OutFile::kClosed) continue;
    m.active = true;
    m.name = f.item.name;
    m.size = f.size;
    m.done = f.id == acked_id ? std::min(acked_end, f.pos) : (f.id < acked_id ? f.pos : 0);
    m.started = f.started;
    break;
  }
  return m;
}

}  // namespace hslink
