/*
 * Turns frames and messages into bytes and back. On the way out, messages are appended to a
 * payload behind room for the header, and SealFrame completes the frame once the payload is whole.
 * On the way in, FrameReader gathers bytes through Feed, or Space and Commit, and Next picks out
 * frames, whose messages the Get functions then decode. The checksum of a payload is put together
 * from those of its parts, so that the file data's own CRCs come out of the same pass.
 */
#include "hslink/wire.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace hslink {

// libdeflate's CRC-32 is zlib's, folded with the processor's carry-less
// multiply: about five times as fast here (bench/crc32.cpp).
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc) { return libdeflate_crc32(crc, p, n); }

// Joining takes a constant for the second part's length; data blocks mostly
// have one length, so the last constant is kept.
uint32_t Crc32Combine(uint32_t a, uint32_t b, size_t b_len) {
  // Each thread keeps its own pair, so no lock is needed. Length and constant must change
  // together; they start as a matching pair for length 0.
  thread_local size_t len = 0;
  thread_local uLong op = crc32_combine_gen(0);
  if (b_len != len) {
    op = crc32_combine_gen(static_cast<z_off_t>(b_len));
    len = b_len;
  }
  return static_cast<uint32_t>(crc32_combine_op(a, b, op));
}

// The header CRC covers the 20 bytes before it, so it is written last. The length goes low byte
// first: 300 becomes 2C 01.
void EncodeHeader(const FrameHeader& h, uint8_t* out) {
  std::memcpy(out, kMagic, 4);
  out[4] = h.type;
  out[5] = h.flags;
  out[6] = h.length & 0xFF;
  out[7] = h.length >> 8;
  StoreU32(out + 8, h.seq);
  StoreU32(out + 12, h.ack);
  StoreU32(out + 16, h.sack);
  StoreU32(out + 20, Crc32(out, 20));
}

// The CRC is taken over all 20 bytes again, which also seals flags changed just before. The
// payload has a CRC of its own and is not touched.
void PatchAck(uint8_t* frame, uint32_t ack, uint32_t sack) {
  StoreU32(frame + 12, ack);
  StoreU32(frame + 16, sack);
  StoreU32(frame + 20, Crc32(frame, 20));
}

std::vector<uint8_t> EncodeFrame(const FrameHeader& h, const uint8_t* payload, size_t n) {
  return EncodeFrame(h, payload, n, n ? Crc32(payload, n) : 0);
}

// The length comes from the buffer, and the one in `h` is ignored. The buffer must already hold
// the header's room, or `n` would wrap, and at most kMaxPayload bytes after it. An empty payload
// gets no CRC, as FrameSize() reckons. Appending the CRC may move the buffer, so pointers into it
// do not outlast this call.
void SealFrame(std::vector<uint8_t>& frame, const FrameHeader& h, uint32_t payload_crc) {
  const size_t n = frame.size() - kHeaderSize;
  FrameHeader hh = h;
  hh.length = static_cast<uint16_t>(n);
  EncodeHeader(hh, frame.data());
  if (n) {
    uint8_t crc[kCrcSize];
    StoreU32(crc, payload_crc);
    frame.insert(frame.end(), crc, crc + kCrcSize);
  }
}

std::vector<uint8_t> EncodeFrame(const FrameHeader& h, const uint8_t* payload, size_t n, uint32_t payload_crc) {
  std::vector<uint8_t> f;
  // Room for the closing CRC is included, so SealFrame can append it without another allocation.
  f.reserve(FrameSize(n));
  f.resize(kHeaderSize);
  f.insert(f.end(), payload, payload + n);
  SealFrame(f, h, payload_crc);
  return f;
}

// ---- messages of a file -------------------------------------------------------

namespace {

// Found by encoding into a scratch buffer: 300 gives AC 02, so 2.
size_t VarSize(uint64_t x) {
  uint8_t b[kMaxVarint];
  return static_cast<size_t>(StoreVar(b, x) - b);
}

// A message's id and the number after it (size or offset), in either form;
// an id of more than 32 bits makes the message malformed.
void GetIdAndNumber(Get& g, bool compact, uint32_t* id, uint64_t* x) {
  if (!compact) {
    *id = g.U32();
    *x = g.U64();
    return;
  }
  const uint64_t v = g.Var();
  *id = static_cast<uint32_t>(v);
  // The varint may hold 64 bits. 2^32 would be cut to id 0, which differs from the value read and
  // so is caught here.
  if (v != *id) g.ok = false;
  *x = g.Var();
}

// Starts a message whose body is `body` bytes; the body follows.
void PutMsgHeader(Put& put, uint8_t type, size_t body) {
  put.U8(type);
  put.U16(static_cast<uint16_t>(body));
}

}  // namespace

// The body may have at most kMaxMsgBody bytes, because its length is written in 16 bits.
void AppendMsg(std::vector<uint8_t>& v, uint8_t type, const std::vector<uint8_t>& body) {
  Put put{v};
  PutMsgHeader(put, type, body.size());
  v.insert(v.end(), body.begin(), body.end());
}

// Must cut the name just as PutFileMsg does, which takes its body length from here. For id 5, size
// 300, time 1000000000 and a name of 5 bytes, the compact form takes 3+1+2+5+1+5 = 17 bytes and
// the fixed one 3+21+5 = 29.
size_t FileMsgSize(const FileMsg& m, bool compact) {
  const size_t name = std::min(m.name.size(), kMaxNameLength);
  if (!compact) return kMsgHeader + kFileMsgFixed + name;
  return kMsgHeader + VarSize(m.id) + VarSize(m.size) + VarSize(m.mtime) + 1 + name;
}

void PutFileMsg(std::vector<uint8_t>& pl, const FileMsg& m, bool compact) {
  const std::string_view name = std::string_view(m.name).substr(0, kMaxNameLength);
  Put put{pl};
  PutMsgHeader(put, compact ? kMsgFileCompact : kMsgFile, FileMsgSize(m, compact) - kMsgHeader);
  if (compact) {
    put.Var(m.id);
    put.Var(m.size);
    put.Var(m.mtime);
  } else {
    put.U32(m.id);
    put.U64(m.size);
    put.U64(m.mtime);
  }
  put.U8(static_cast<uint8_t>(name.size()));
  put.Bytes(name);
}

void PutEndMsg(std::vector<uint8_t>& pl, const EndMsg& m, bool compact) {
  Put put{pl};
  if (compact) {
    // The body length goes out before the body, so the varints are measured first. The 4 is the
    // CRC, which has a fixed size in both forms.
    PutMsgHeader(put, kMsgEndCompact, VarSize(m.id) + VarSize(m.size) + 4);
    put.Var(m.id);
    put.Var(m.size);
  } else {
    PutMsgHeader(put, kMsgEnd, kEndMsgBody);
    put.U32(m.id);
    put.U64(m.size);
  }
  put.U32(m.crc);
}

size_t DataHeadSize(const DataHead& h, bool compact) {
  return compact ? kMsgHeader + VarSize(h.id) + VarSize(h.offset) : kDataMsgOverhead;
}

// Writes the head only, but the length in it counts the `n` file bytes that the caller puts behind
// it. In compact form, id 1, offset 300 and 1000 bytes give a head of 6 and a body length of 3 +
// 1000 = 1003.
size_t PutDataHead(uint8_t* out, const DataHead& h, size_t n, bool compact) {
  const size_t head = DataHeadSize(h, compact);
  const size_t body = head - kMsgHeader + n;
  uint8_t* at = out;
  *at++ = compact ? kMsgDataCompact : kMsgData;
  *at++ = static_cast<uint8_t>(body & 0xFF);
  *at++ = static_cast<uint8_t>(body >> 8);
  if (compact) {
    at = StoreVar(StoreVar(at, h.id), h.offset);
  } else {
    StoreU32(at, h.id);
    StoreU32(at + 4, static_cast<uint32_t>(h.offset));
    StoreU32(at + 8, static_cast<uint32_t>(h.offset >> 32));
  }
  return head;
}

// Reads past the end yield zeros and clear `ok`, so one check at the end is enough. When it
// returns false, `*m` may be partly filled.
bool GetFileMsg(uint8_t type, const uint8_t* body, size_t len, FileMsg* m) {
  Get g{body, len};
  const bool compact = type == kMsgFileCompact;
  GetIdAndNumber(g, compact, &m->id, &m->size);
  m->mtime = compact ? g.Var() : g.U64();
  const uint8_t nl = g.U8();
  m->name = g.Str(nl);
  return g.ok;
}

bool GetEndMsg(uint8_t type, const uint8_t* body, size_t len, EndMsg* m) {
  Get g{body, len};
  GetIdAndNumber(g, type == kMsgEndCompact, &m->id, &m->size);
  m->crc = g.U32();
  return g.ok;
}

// What the reader has left is file data, so `len - g.n` is the head's length. A valid head has at
// least two bytes, which leaves 0 free to mean failure; `*h` is then left as it was.
size_t GetDataHead(uint8_t type, const uint8_t* body, size_t len, DataHead* h) {
  Get g{body, len};
  if (type != kMsgData && type != kMsgDataCompact) return 0;
  DataHead d;
  GetIdAndNumber(g, type == kMsgDataCompact, &d.id, &d.offset);
  if (!g.ok) return 0;
  if (h) *h = d;
  return len - g.n;
}

// Taken message by message so that the CRC of each data message's bytes
// comes out on the way.
uint32_t PayloadCrc(const uint8_t* p, size_t n, std::vector<uint32_t>* data_crcs) {
  data_crcs->clear();
  uint32_t crc = 0;
  size_t i = 0;
  while (i + kMsgHeader <= n) {
    const uint8_t type = p[i];
    const size_t len = LoadU16(p + i + 1);
    // A message that claims more bytes than are left ends the walk. Its bytes are still counted
    // after the loop, so the result covers the whole payload.
    if (i + kMsgHeader + len > n) break;
    if (const size_t fixed = GetDataHead(type, p + i + kMsgHeader, len)) {
      const size_t head = kMsgHeader + fixed;
      crc = Crc32(p + i, head, crc);
      const size_t dn = len - fixed;
      // Started from 0, so that it is the CRC of the file bytes alone; joining it to `crc` gives
      // what reading straight on would have given. A data message without bytes still adds an
      // entry, which keeps the list in step with the messages.
      const uint32_t dc = Crc32(p + i + head, dn);
      crc = Crc32Combine(crc, dc, dn);
      data_crcs->push_back(dc);
    } else {
      crc = Crc32(p + i, kMsgHeader + len, crc);
    }
    i += kMsgHeader + len;
  }
  if (i < n) crc = Crc32(p + i, n - i, crc);
  return crc;
}

// Must walk the messages exactly as PayloadCrc does, for the k-th CRC belongs to the k-th data
// message. Once the known ones are used up, further data messages are read like any other.
uint32_t PayloadCrcWithData(const uint8_t* p, size_t n, const uint32_t* data_crcs, size_t count) {
  uint32_t crc = 0;
  size_t i = 0, k = 0;
  while (i + kMsgHeader <= n) {
    const uint8_t type = p[i];
    const size_t len = LoadU16(p + i + 1);
    if (i + kMsgHeader + len > n) break;
    const size_t fixed = k < count ? GetDataHead(type, p + i + kMsgHeader, len) : 0;
    if (fixed) {
      crc = Crc32(p + i, kMsgHeader + fixed, crc);
      crc = Crc32Combine(crc, data_crcs[k++], len - fixed);
    } else {
      crc = Crc32(p + i, kMsgHeader + len, crc);
    }
    i += kMsgHeader + len;
  }
  if (i < n) crc = Crc32(p + i, n - i, crc);
  return crc;
}

FrameReader::FrameReader() : buf_(new uint8_t[kFirstBuffer]), size_(kFirstBuffer) {}

// Compacting moves the unparsed bytes, so a payload pointer from Next() is no longer good after
// this. If 200000 bytes are pending in a buffer of 262144 and 100000 more are asked for, a new one
// of 300000 is made.
uint8_t* FrameReader::Space(size_t n) {
  Compact();
  if (size_ - end_ < n) {
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[end_ + n]);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    size_ = end_ + n;
  }
  return buf_.get() + end_;
}

// `n` may be less than was asked of Space(), but not more.
void FrameReader::Commit(size_t n) { end_ += n; }

void FrameReader::Feed(const uint8_t* p, size_t n) {
  std::memcpy(Space(n), p, n);
  Commit(n);
}

void FrameReader::Compact() {
  if (start_ == 0) return;
  // The old and new places may overlap, hence memmove. With nothing pending, both marks just
  // return to 0.
  if (start_ < end_) std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

// Returns false when more bytes are needed, and true for a damaged payload too, so callers must
// look at `payload_ok`. Each turn that goes round again has moved `start_` on by at least one
// byte, so the loop ends.
bool FrameReader::Next(Frame* f) {
  for (;;) {
    const size_t avail = end_ - start_;
    if (avail < kHeaderSize) {
      // Keep everything from the first place that may begin a magic.
      size_t j = start_;
      while (j < end_) {
        // Near the end only the bytes present are compared. Of 00 16 A5 the first is skipped and
        // the other two are kept, as the rest of a magic may follow.
        const size_t m = std::min<size_t>(4, end_ - j);
        if (std::memcmp(buf_.get() + j, kMagic, m) == 0) break;
        const void* hit = std::memchr(buf_.get() + j + 1, kMagic[0], end_ - j - 1);
        j = hit ? static_cast<const uint8_t*>(hit) - buf_.get() : end_;
      }
      skipped_ += j - start_;
      start_ = j;
      return false;
    }
    uint8_t* at = buf_.get() + start_;
    if (std::memcmp(at, kMagic, 4) != 0) {
      const void* hit = std::memchr(at + 1, kMagic[0], avail - 1);
      const size_t skip = hit ? static_cast<const uint8_t*>(hit) - at : avail;
      skipped_ += skip;
      start_ += skip;
      continue;
    }
    // Checked before the length is used, so a damaged length cannot make the reader wait for bytes
    // that never come. It moves on by one byte only, as a real frame may begin within these 24.
    if (LoadU32(at + 20) != Crc32(at, 20)) {
      ++bad_;
      ++skipped_;
      ++start_;
      continue;
    }
    FrameHeader h;
    h.type = at[4];
    h.flags = at[5];
    h.length = LoadU16(at + 6);
    h.seq = LoadU32(at + 8);
    h.ack = LoadU32(at + 12);
    h.sack = LoadU32(at + 16);
    const size_t total = FrameSize(h.length);
    // `start_` stays, so the next call reads this header again. A payload of 100 bytes needs 24 +
    // 100 + 4 = 128.
    if (avail < total) return false;  // wait for the rest
    f->header = h;
    f->payload = at + kHeaderSize;
    f->payload_ok = true;
    f->data_crcs.clear();
    if (h.length) {
      const uint32_t want = LoadU32(at + kHeaderSize + h.length);
      f->payload_ok = PayloadCrc(f->payload, h.length, &f->data_crcs) == want;
    }
    // Only the mark moves on; the bytes stay where they are, so the caller can still read the
    // payload.
    if (f->payload_ok) {
      start_ += total;
    } else {
      // The header is sound but bytes inside went wrong or missing: the
      // next frame may begin inside this one, so search on from here.
      ++bad_;
      // One byte is enough to keep this frame from being reported twice, as its magic no longer
      // begins at the mark.
      ++start_;
    }
    return true;
  }
}

std::vector<uint8_t> EncodeHello(const Hello& h) {
  std::vector<uint8_t> v;
  Put put{v};
  put.U8(h.version);
  put.U8(h.flags);
  // Filler, which DecodeHello reads and drops. The order of the fields must be the same in both.
  put.U16(0);
  put.U32(h.nonce);
  put.U32(h.peer_nonce);
  put.U32(h.max_payload);
  put.U32(h.window);
  put.U32(h.files);
  put.U64(h.bytes);
  return v;
}

// A short body leaves the missing fields 0, so `*h` counts only when this returns true.
bool DecodeHello(const uint8_t* p, size_t n, Hello* h) {
  Get g{p, n};
  h->version = g.U8();
  h->flags = g.U8();
  g.U16();
  h->nonce = g.U32();
  h->peer_nonce = g.U32();
  h->max_payload = g.U32();
  h->window = g.U32();
  h->files = g.U32();
  h->bytes = g.U64();
  return g.ok;  // longer hellos of later versions keep these fields first
}

std::vector<uint8_t> ResumeBody(const ResumeMsg& m) {
  std::vector<uint8_t> body;
  Put put{body};
  put.U32(m.id);
  put.U64(m.offset);
  put.U32(m.crc);
  // No flag marks the challenge: the other side tells it by the body's length.
  if (m.has_challenge) body.insert(body.end(), m.challenge.begin(), m.challenge.end());
  return body;
}

std::vector<uint8_t> FromBody(const FromMsg& m) {
  std::vector<uint8_t> body;
  Put put{body};
  put.U32(m.id);
  put.U64(m.offset);
  if (m.has_proof) body.insert(body.end(), m.proof.begin(), m.proof.end());
  return body;
}

std::vector<uint8_t> SkipBody(const SkipMsg& m) {
  std::vector<uint8_t> body;
  Put{body}.U32(m.id);
  return body;
}

std::vector<uint8_t> ResultBody(const ResultMsg& m) {
  std::vector<uint8_t> body;
  Put put{body};
  put.U32(m.id);
  put.U8(m.code);
  put.U8(static_cast<uint8_t>(m.name.size()));
  put.Bytes(m.name);
  return body;
}

// Sides of earlier versions send the fixed part only; what follows it is
// the challenge or the proof, whole or not at all.
bool GetResumeMsg(const uint8_t* body, size_t len, ResumeMsg* m) {
  Get g{body, len};
  m->id = g.U32();
  m->offset = g.U64();
  m->crc = g.U32();
  if (!g.ok) return false;
  // `g.n` is what remains after the fixed part. Too short a rest counts as no challenge, and bytes
  // beyond one are ignored; the message is accepted either way.
  m->has_challenge = g.n >= m->challenge.size();
  if (m->has_challenge) std::copy(g.p, g.p + m->challenge.size(), m->challenge.begin());
  return true;
}

bool GetFromMsg(const uint8_t* body, size_t len, FromMsg* m) {
  Get g{body, len};
  m->id = g.U32();
  m->offset = g.U64();
  if (!g.ok) return false;
  // The same rule as for the challenge: without a whole proof the message still holds, with
  // `has_proof` false.
  m->has_proof = g.n >= m->proof.size();
  if (m->has_proof) std::copy(g.p, g.p + m->proof.size(), m->proof.begin());
  return true;
}

bool GetSkipMsg(const uint8_t* body, size_t len, SkipMsg* m) {
  Get g{body, len};
  m->id = g.U32();
  return g.ok;
}

bool GetResultMsg(const uint8_t* body, size_t len, ResultMsg* m) {
  Get g{body, len};
  m->id = g.U32();
  m->code = g.U8();
  // The length byte is read first; Str() fails when fewer bytes than that are left.
  const uint8_t nl = g.U8();
  m->name = g.Str(nl);
  return g.ok;
}

}  // namespace hslink
