#include "hslink/incoming.h"

#include <cerrno>

#include "hslink/names.h"
#include "hslink/proof.h"

namespace hslink {

IncomingFiles::IncomingFiles(ReceiveStore* store, SendMsgFn send) : store_(store), send_(std::move(send)) {}

IncomingFiles::~IncomingFiles() {
  if (current_.active && !current_.skipping && !current_.stored) store_->Keep(&current_.temp);
  for (auto& [id, f] : parked_)
    if (!f.stored) store_->Keep(&f.temp);
}

void IncomingFiles::Report(const InFile& f, char status, const std::string& reason, double now) {
  FileReport r;
  r.status = status;
  r.outgoing = false;
  r.name = f.name;
  r.sent_name = f.identity.sent_name;
  r.size = f.identity.size;
  r.moved = f.moved;
  r.seconds = now - f.started;
  r.reason = reason;
  if (status != 'H') all_ok_ = false;
  if (on_report) on_report(r);
}

void IncomingFiles::SendResult(uint32_t id, uint8_t code, const std::string& name) {
  send_(kMsgResult, ResultBody({id, code, name}));
}

void IncomingFiles::Fail(char status, const std::string& reason, bool keep, double now) {
  if (!current_.active || current_.skipping) return;
  if (!current_.stored) {
    if (keep) store_->Keep(&current_.temp);
    else store_->Discard(&current_.temp);
  }
  Report(current_, status, reason, now);
  current_.skipping = true;
}

void IncomingFiles::Refuse(InFile f, uint8_t code, const std::string& reason, double now) {
  current_ = std::move(f);
  current_.stored = false;
  Fail('E', reason, false, now);
  SendResult(current_.id, code, "");
}

// A file that would leave the disk short of its reserve is refused before
// any of it is written; what is held of it stays for a later call.
bool IncomingFiles::RoomFor(InFile* f, uint64_t held, double now) {
  const uint64_t need = f->identity.size > held ? f->identity.size - held : 0;
  std::string why;
  if (store_->MakeRoom(f->identity, need, &why)) return true;
  current_ = std::move(*f);
  current_.stored = false;
  Fail('E', why, held > 0, now);
  SendResult(current_.id, peer_proves ? kResultNoRoom : kResultFailed, "");
  return false;
}

// Tells the sender what is held of the file and waits for its answer. A
// part of a file that is not complete yet is offered with a challenge: its
// sender must prove it holds those bytes.
void IncomingFiles::Offer(InFile f) {
  ResumeMsg m;
  m.id = f.id;
  m.offset = f.offered;
  m.crc = f.offered_crc;
  m.has_challenge = f.proving && !f.stored && f.offered > 0;
  m.challenge = f.challenge;
  send_(kMsgResume, ResumeBody(m));
  const uint32_t id = f.id;
  parked_[id] = std::move(f);
}

bool IncomingFiles::OnFile(const FileMsg& m, double now) {
  InFile f;
  f.id = m.id;
  f.identity.size = m.size;
  f.identity.mtime = static_cast<int64_t>(m.mtime);
  f.identity.sent_name = m.name;
  f.identity.peer = store_->peer();
  if (current_.active) Fail('E', "the sender began another file", true, now);
  f.active = true;
  f.name = SafeDosName(f.identity.sent_name);
  f.started = frame_began_ > 0 ? frame_began_ : now;  // its time runs from its first byte
  current_ = InFile{};
  if (on_start) on_start(false, Motion::Begun(f.name, f.identity.size, f.started));

  RecordEntry stored;
  if (peer_resumes && store_->Stored(f.identity, &stored)) {
    f.stored = true;
    f.name = stored.name;
    f.offered = f.identity.size;
    f.offered_crc = stored.crc;
    Offer(std::move(f));
    return true;
  }
  if (!store_->variants() && store_->Taken(f.name)) {
    Refuse(std::move(f), kResultRefused, "a file of that name exists", now);
    return true;
  }
  // Nothing of a small new file is here to offer: the store may hold it in
  // memory and create it when complete, off the line's thread.
  if (store_->HoldInMemory(f.identity, &f.temp)) {
    if (!RoomFor(&f, 0, now)) return true;
    current_ = std::move(f);
    return true;
  }
  uint64_t held = 0;
  uint32_t held_crc = 0;
  f.proving = peer_proves;
  if (f.proving) f.challenge = MakeChallenge();
  const int err = store_->Begin(f.identity, &f.temp, &held, &held_crc, f.proving ? &f.challenge : nullptr, &f.expected);
  if (err) {
    Refuse(std::move(f), kResultFailed, ErrText(err), now);
    return true;
  }
  // A side that cannot prove it holds what is here gets its file afresh.
  if (!f.proving && held > 0) {
    if (const int e = store_->Restart(&f.temp)) {
      Refuse(std::move(f), kResultFailed, ErrText(e), now);
      return true;
    }
    held = held_crc = 0;
  }
  if (!RoomFor(&f, held, now)) return true;
  // A large file waits for this answer even when nothing of it is here.
  if (peer_resumes && (held > 0 || f.identity.size > kAnswerFirst)) {
    f.offered = held;
    f.offered_crc = held_crc;
    Offer(std::move(f));
    return true;
  }
  const int e = held > 0 ? store_->Restart(&f.temp) : 0;
  if (e) {
    Refuse(std::move(f), kResultFailed, ErrText(e), now);
    return true;
  }
  current_ = std::move(f);
  return true;
}

bool IncomingFiles::OnFrom(const FromMsg& m, double now) {
  const uint64_t off = m.offset;
  auto it = parked_.find(m.id);
  if (it == parked_.end()) return true;  // a file given up meanwhile
  InFile f = std::move(it->second);
  parked_.erase(it);
  if (off != f.offered && off != 0) return false;
  if (current_.active) Fail('E', "the sender began another file", true, now);
  current_ = InFile{};
  if (off > 0 && off == f.offered && !f.stored && f.proving &&
      !(m.has_proof && SameProof(m.proof, f.expected))) {
    // The sender did not prove that the bytes held here are the start of
    // its file (another file, or a sender that lies about it): the file
    // arrives afresh, whatever it says of them.
    if (const int err = store_->Restart(&f.temp)) {
      Refuse(std::move(f), kResultFailed, ErrText(err), now);
      return true;
    }
    f.offered = 0;
    f.offered_crc = 0;
    Offer(std::move(f));
    return true;
  }
  if (off == f.offered) {
    // The sender found our part to be the start of its file.
    f.pos = off;
    f.crc = f.offered_crc;
  } else if (f.stored) {
    // The file stored before was another one: this one arrives afresh.
    f.stored = false;
    f.name = SafeDosName(f.identity.sent_name);
    uint64_t held = 0;
    uint32_t held_crc = 0;
    int err = store_->Begin(f.identity, &f.temp, &held, &held_crc);
    if (!err && held > 0) err = store_->Restart(&f.temp);
    if (err) {
      Refuse(std::move(f), kResultFailed, ErrText(err), now);
      return true;
    }
  } else if (const int err = store_->Restart(&f.temp)) {
    Refuse(std::move(f), kResultFailed, ErrText(err), now);
    return true;
  }
  current_ = std::move(f);
  return true;
}

bool IncomingFiles::OnData(const DataHead& h, const uint8_t* p, size_t n, uint32_t data_crc, double now) {
  if (!current_.active || h.id != current_.id || current_.skipping) return true;
  if (h.offset != current_.pos || current_.stored) return false;
  current_.moved += n;
  // Held in memory, no more than the sender offered is taken.
  if (current_.temp.in_memory && current_.pos + n > current_.identity.size) return false;
  if (const int err = store_->Write(&current_.temp, p, n)) {
    // What was written stays a partial: a full disk that is cleared lets the
    // next call go on from there.
    Fail('E', ErrText(err), true, now);
    SendResult(current_.id, kResultFailed, "");
    return true;
  }
  current_.crc = Crc32Combine(current_.crc, data_crc, n);
  current_.pos += n;
  return true;
}

bool IncomingFiles::OnEnd(const EndMsg& m, double now) {
  const uint32_t id = m.id;
  const uint64_t size = m.size;
  const uint32_t crc = m.crc;
  // An end sent before the sender read our resume message: its answer follows.
  if (!current_.active || id != current_.id) return true;
  if (current_.skipping) {
    current_ = InFile{};
    return true;
  }
  if (size != current_.pos || crc != current_.crc) {
    Fail('E', "file CRC does not match", false, now);
    SendResult(id, kResultBadCrc, "");
    current_ = InFile{};
    return true;
  }
  if (current_.stored) {
    // Offered again after its result was lost: the copy stored then stands.
    SendResult(id, kResultHave, current_.name);
    current_ = InFile{};
    return true;
  }
  ReceiveStore::Job job;
  job.id = id;
  job.temp = std::move(current_.temp);
  job.name = current_.name;
  job.identity = current_.identity;
  job.identity.size = size;
  job.crc = crc;
  finishing_[id] = {current_, now};
  current_ = InFile{};
  store_->Finish(std::move(job));
  StoreReady();  // without a worker thread it is done already
  return true;
}

bool IncomingFiles::OnSkip(const SkipMsg& m, double now) {
  const uint32_t id = m.id;
  if (current_.active && id == current_.id) {
    Fail('E', "the sender gave the file up", true, now);
    current_ = InFile{};
  }
  auto it = parked_.find(id);
  if (it != parked_.end()) {
    if (!it->second.stored) store_->Keep(&it->second.temp);
    parked_.erase(it);
  }
  return true;
}

void IncomingFiles::StoreReady() {
  for (const auto& d : store_->Collect()) {
    auto it = finishing_.find(d.id);
    if (it == finishing_.end()) continue;
    InFile f = it->second.first;
    const double ended = it->second.second;
    finishing_.erase(it);
    if (d.ok) {
      f.name = d.name;
      Report(f, 'H', "", ended);
      SendResult(d.id, kResultOk, d.name);
    } else {
      Report(f, 'E', d.refused ? "a file of that name exists" : ErrText(d.err), ended);
      SendResult(d.id, d.refused ? kResultRefused : kResultFailed, "");
    }
  }
}

void IncomingFiles::Cut(char status, const std::string& why, double now) {
  Fail(status, why, true, now);
  current_ = InFile{};
  for (auto& [id, f] : parked_) {
    if (!f.stored) store_->Keep(&f.temp);
    Report(f, status, why, now);
  }
  parked_.clear();
}

Motion IncomingFiles::Current() const {
  Motion m;
  if (current_.active && !current_.skipping) {
    m.active = true;
    m.name = current_.name;
    m.size = current_.identity.size;
    m.done = current_.pos;
    m.started = current_.started;
  }
  return m;
}

}  // namespace hslink
