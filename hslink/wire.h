// The bytes on the line: frames with a CRC-protected header and payload, and
// the messages that ride inside data frames. See PROTOCOL.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hslink/proof.h"

namespace hslink {

inline constexpr uint8_t kMagic[4] = {0x16, 0xA5, 0x5A, 0xC3};
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr uint8_t kProtocolVersion = 5;
// The first version whose receivers offer to resume and whose senders answer.
inline constexpr uint8_t kResumeVersion = 2;
// The first version that takes the compact file, data and end messages.
inline constexpr uint8_t kCompactVersion = 3;
// The first version that takes a data frame sent again in parts.
inline constexpr uint8_t kPartsVersion = 4;
// The first version whose resume offers carry a challenge that the sender's
// from message answers with a proof of the bytes held (see proof.h), and
// whose receivers may refuse a file for want of room (kResultNoRoom).
inline constexpr uint8_t kProofVersion = 5;
// The data block of a frame on a slow line (-s) lies within these bounds.
inline constexpr unsigned kMinBlock = 128;
inline constexpr unsigned kMaxBlock = 32768;

enum FrameType : uint8_t {
  kFrameHello = 1,  // unsequenced: start-up exchange
  kFrameData = 2,   // sequenced: carries messages
  kFrameAck = 3,    // unsequenced: only the acknowledgement fields
  kFrameBye = 4,    // unsequenced: this side has finished
  kFramePart = 5,   // sequenced: a piece of data frame `seq`'s payload, sent again
};
// A part's payload begins with where its bytes stand in the data frame's
// payload and how long that payload is (u32 each).
inline constexpr size_t kPartHeader = 8;
// From version 4 on the flags of data and part frames hold the number of
// the copy (1 for the first, counting on modulo 256), and an ack frame may
// carry news of frames that arrived damaged: entries of the frame's seq
// (u32) and the copy that came (u8), at most kMaxDamageNews of them.
inline constexpr size_t kDamageEntry = 5;
inline constexpr size_t kMaxDamageNews = 8;
// The flag of an ack frame: frame `ack` arrived damaged.
inline constexpr uint8_t kFlagNak = 0x01;

// The sack field marks this many frames after `ack`.
inline constexpr uint32_t kSackFrames = 32;
// Sequence numbers compare modulo 2^32: whether `a` comes before `b`.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct FrameHeader {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t length = 0;  // payload bytes
  uint32_t seq = 0;     // data frames: sequence number in the sender's stream
  uint32_t ack = 0;     // next sequence number expected from the other side
  uint32_t sack = 0;    // bit i: frame ack+1+i is held by the other side
};

inline size_t FrameSize(size_t payload) { return kHeaderSize + payload + (payload ? kCrcSize : 0); }

// Writes the 24 header bytes (magic ... header CRC) at `out`.
void EncodeHeader(const FrameHeader& h, uint8_t* out);
// Rewrites only the acknowledgement fields and the header CRC of an encoded frame.
void PatchAck(uint8_t* frame, uint32_t ack, uint32_t sack);
// Sets the flags of an encoded frame; PatchAck() then seals the header.
inline void PatchFlags(uint8_t* frame, uint8_t flags) { frame[5] = flags; }
// A data frame built in place: its buffer begins with room for the header,
// the payload is appended after it, and SealFrame() writes the header and
// appends the payload's CRC.
struct FramePayload {
  std::vector<uint8_t>& frame;
  size_t limit;  // the most payload bytes
  size_t size() const { return frame.size() - kHeaderSize; }
  bool empty() const { return frame.size() == kHeaderSize; }
  bool Fits(size_t n) const { return size() + n <= limit; }
};
void SealFrame(std::vector<uint8_t>& frame, const FrameHeader& h, uint32_t payload_crc);
// A whole frame: header, payload and payload CRC.
std::vector<uint8_t> EncodeFrame(const FrameHeader& h, const uint8_t* payload, size_t n);
std::vector<uint8_t> EncodeFrame(const FrameHeader& h, const uint8_t* payload, size_t n, uint32_t payload_crc);

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0);
// CRC-32 of a payload of messages whose data messages' CRCs are known
// already (in order), so that their bytes are not read again.
uint32_t PayloadCrcWithData(const uint8_t* p, size_t n, const uint32_t* data_crcs, size_t count);
uint32_t Crc32Combine(uint32_t a, uint32_t b, size_t b_len);
// CRC-32 of a payload of messages, with the CRC of each data message's data
// bytes, in order, put into `data_crcs` on the way (the same value as one pass).
uint32_t PayloadCrc(const uint8_t* p, size_t n, std::vector<uint32_t>* data_crcs);

// Finds frames in a byte stream that may hold garbage, lost and damaged
// bytes. A frame is taken only when its header CRC is right; a frame whose
// payload CRC is wrong is reported (its header can still be trusted) and the
// search goes on from the byte after its magic.
class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    const uint8_t* payload = nullptr;  // valid until the next Feed()
    bool payload_ok = true;
    // CRC-32 of each data message's data bytes, in order, when the payload
    // is ok (lets the receiver keep a whole-file CRC without a second pass).
    std::vector<uint32_t> data_crcs;
  };
  FrameReader();
  // Appends received bytes. Call Next() until it returns false afterwards.
  void Feed(const uint8_t* p, size_t n);
  // Where Feed() may write directly (at least `n` bytes), then Commit(n).
  uint8_t* Space(size_t n);
  void Commit(size_t n);
  bool Next(Frame* f);
  size_t Pending() const { return end_ - start_; }  // bytes fed and not yet taken
  size_t skipped_bytes() const { return skipped_; }  // garbage seen so far
  size_t bad_frames() const { return bad_; }

 private:
  static constexpr size_t kFirstBuffer = 256 * 1024;  // a few of the largest frames
  void Compact();
  // Not zeroed when made or grown: every byte is written before it is read,
  // and a buffer zeroed whole made each start touch all its pages (64 page
  // faults for a call that moves a few kilobytes).
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t start_ = 0;  // first unparsed byte
  size_t end_ = 0;    // end of data
  size_t skipped_ = 0;
  size_t bad_ = 0;
};

// ---- Messages inside data frames -------------------------------------------
// Each message: type (1 byte), body length (2 bytes), body. Every message
// has its struct here with its encoder and decoder: file, data and end are
// put straight into a frame's payload (they are the bulk of it); the small
// ones are made as bodies, for AppendMsg(). Done has no body.

enum MsgType : uint8_t {
  kMsgFile = 1,    // sender: a file begins (id, size, time, name)
  kMsgData = 2,    // sender: file bytes (id, offset, bytes)
  kMsgEnd = 3,     // sender: all bytes sent (id, size, CRC-32 of the file)
  kMsgSkip = 4,    // sender: the file is given up (SkipMsg)
  kMsgDone = 5,    // sender: no more files
  kMsgResult = 6,  // receiver: what became of a file (ResultMsg)
  kMsgResume = 7,  // receiver: it holds the file's first bytes (ResumeMsg)
  kMsgFrom = 8,    // sender: the file's data goes on at an offset (FromMsg)
  // The same as file, data and end, with their numbers as varints (version 3).
  kMsgFileCompact = 9,
  kMsgDataCompact = 10,
  kMsgEndCompact = 11,
};
inline constexpr size_t kMsgHeader = 3;
inline constexpr size_t kMaxMsgBody = 65535;           // its length is 16 bits
inline constexpr size_t kDataMsgFixed = 4 + 8;           // id, offset
inline constexpr size_t kDataMsgOverhead = kMsgHeader + kDataMsgFixed;
inline constexpr size_t kMaxVarint = 10;                 // bytes of a 64-bit varint

// Appends one message (type, body length, body) to a payload.
void AppendMsg(std::vector<uint8_t>& v, uint8_t type, const std::vector<uint8_t>& body);

enum ResultCode : uint8_t {
  kResultOk = 0,
  kResultRefused = 1,  // name taken and variants not allowed
  kResultFailed = 2,   // could not be stored (disk full, write error)
  kResultBadCrc = 3,   // arrived damaged
  kResultHave = 4,     // stored by an earlier call already: no second copy
  kResultNoRoom = 5,   // refused before any byte was written: too little room (version 5)
};
// A file larger than this waits, after its file message, for the receiver's
// resume message before its data goes (resending a smaller one costs less
// than the wait); the receiver answers every offer of such a file.
inline constexpr uint64_t kAnswerFirst = 64 * 1024;
// Body sizes of the fixed-size messages.
inline constexpr size_t kFileMsgFixed = 4 + 8 + 8 + 1;  // id, size, time, name length
inline constexpr size_t kEndMsgBody = 4 + 8 + 4;         // id, size, CRC
inline constexpr size_t kResumeMsgBody = 4 + 8 + 4;      // id, offset, CRC (+ challenge)
inline constexpr size_t kFromMsgBody = 4 + 8;            // id, offset (+ proof)
inline constexpr size_t kSkipMsgBody = 4;                // id
inline constexpr size_t kResultMsgFixed = 4 + 1 + 1;      // id, code, name length
inline constexpr size_t kMaxNameLength = 255;            // a name's length is one byte

// The three messages every file is made of, in either form: the fixed-size
// one every version knows, or the compact one (numbers as varints) for a
// side of kCompactVersion or later.
struct FileMsg {
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;  // Unix seconds
  std::string name;    // at most kMaxNameLength bytes
};
struct DataHead {
  uint32_t id = 0;
  uint64_t offset = 0;
};
struct EndMsg {
  uint32_t id = 0;
  uint64_t size = 0;
  uint32_t crc = 0;  // of the whole file
};
// The receiver's offer: it holds the first `offset` bytes, whose CRC-32 lets
// the sender see whether they are the start of its file; to a side of
// kProofVersion or later with a challenge for the sender's proof.
struct ResumeMsg {
  uint32_t id = 0;
  uint64_t offset = 0;
  uint32_t crc = 0;
  bool has_challenge = false;
  Challenge challenge{};
};
// The sender's answer: its data goes on at `offset`; when that is the
// receiver's offset and the offer had a challenge, with the proof.
struct FromMsg {
  uint32_t id = 0;
  uint64_t offset = 0;
  bool has_proof = false;
  Proof proof{};
};
// The sender gives a file up (it could not be read).
struct SkipMsg {
  uint32_t id = 0;
};
// What became of a file, with the name it was stored under (for the
// sender's log only).
struct ResultMsg {
  uint32_t id = 0;
  uint8_t code = kResultOk;  // ResultCode
  std::string name;
};
std::vector<uint8_t> ResumeBody(const ResumeMsg& m);
std::vector<uint8_t> FromBody(const FromMsg& m);
std::vector<uint8_t> SkipBody(const SkipMsg& m);
std::vector<uint8_t> ResultBody(const ResultMsg& m);
bool GetResumeMsg(const uint8_t* body, size_t len, ResumeMsg* m);
bool GetFromMsg(const uint8_t* body, size_t len, FromMsg* m);
bool GetSkipMsg(const uint8_t* body, size_t len, SkipMsg* m);
bool GetResultMsg(const uint8_t* body, size_t len, ResultMsg* m);
inline constexpr size_t kMaxFromMsg = kMsgHeader + kFromMsgBody + sizeof(Proof);

// Bytes a file message takes on the wire, message header included.
size_t FileMsgSize(const FileMsg& m, bool compact);
void PutFileMsg(std::vector<uint8_t>& pl, const FileMsg& m, bool compact);
void PutEndMsg(std::vector<uint8_t>& pl, const EndMsg& m, bool compact);
inline constexpr size_t kMaxEndMsg = kMsgHeader + kEndMsgBody;  // the larger form
// A data message's header (message header, id, offset) for `n` file bytes
// written at `out`, which has room for DataHeadSize(); returns its length.
size_t DataHeadSize(const DataHead& h, bool compact);
size_t PutDataHead(uint8_t* out, const DataHead& h, size_t n, bool compact);
// Reads a message of either form from its body; false when it is malformed.
bool GetFileMsg(uint8_t type, const uint8_t* body, size_t len, FileMsg* m);
bool GetEndMsg(uint8_t type, const uint8_t* body, size_t len, EndMsg* m);
// Of a data message of either form: its head, and the length of the head
// within the body (0 when the message is no data message or too short to be
// one); the file bytes follow it.
size_t GetDataHead(uint8_t type, const uint8_t* body, size_t len, DataHead* h = nullptr);

// A varint: seven bits a byte, lowest first; the top bit says that more
// follow. Writes it at `out` (room for kMaxVarint) and returns its end.
inline uint8_t* StoreVar(uint8_t* out, uint64_t x) {
  for (; x >= 0x80; x >>= 7) *out++ = static_cast<uint8_t>(x | 0x80);
  *out++ = static_cast<uint8_t>(x);
  return out;
}

// Appends little-endian values to a byte vector.
struct Put {
  std::vector<uint8_t>& v;
  void U8(uint8_t x) { v.push_back(x); }
  void U16(uint16_t x) { U8(x & 0xFF); U8(x >> 8); }
  void U32(uint32_t x) { U16(x & 0xFFFF); U16(x >> 16); }
  void U64(uint64_t x) { U32(static_cast<uint32_t>(x)); U32(static_cast<uint32_t>(x >> 32)); }
  void Bytes(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }
  void Var(uint64_t x) {
    uint8_t b[kMaxVarint];
    v.insert(v.end(), b, StoreVar(b, x));
  }
};

// Reads little-endian values with bounds checks; `ok` turns false past the end.
struct Get {
  const uint8_t* p;
  size_t n;
  bool ok = true;
  uint8_t U8() { if (n < 1) { ok = false; return 0; } n -= 1; return *p++; }
  uint16_t U16() { uint16_t a = U8(); return a | (U8() << 8); }
  uint32_t U32() { uint32_t a = U16(); return a | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { uint64_t a = U32(); return a | (static_cast<uint64_t>(U32()) << 32); }
  uint64_t Var() {
    uint64_t x = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const uint8_t b = U8();
      if (!ok) return 0;
      x |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return x;
    }
    ok = false;  // longer than any 64-bit number
    return 0;
  }
  std::string Str(size_t len) {
    if (n < len) { ok = false; return {}; }
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len; n -= len;
    return s;
  }
};

inline uint16_t LoadU16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t LoadU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU32(uint8_t* p, uint32_t x) {
  p[0] = x; p[1] = x >> 8; p[2] = x >> 16; p[3] = x >> 24;
}

// The start-up parameters a side announces in its hello frames.
struct Hello {
  uint8_t version = kProtocolVersion;
  uint8_t flags = 0;        // kHelloUp
  uint32_t nonce = 0;       // this side's random session number
  uint32_t peer_nonce = 0;  // the other side's number, 0 until seen
  uint32_t max_payload = 0; // largest payload this side accepts
  uint32_t window = 0;      // bytes of frames this side will hold out of order
  uint32_t files = 0;       // files this side will send (for information)
  uint64_t bytes = 0;       // and their total size
};
inline constexpr uint8_t kHelloUp = 0x01;  // hello flag: the sender is up already
std::vector<uint8_t> EncodeHello(const Hello& h);
bool DecodeHello(const uint8_t* p, size_t n, Hello* h);

}  // namespace hslink
