// Frames found in a stream that holds garbage, damage and gaps.
#include "hslink/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using namespace hslink;

// Builds frames and payloads by hand, feeds them through FrameReader and checks which frames,
// messages and data CRCs come out. DataFrame wraps one fixed-form data message in a frame: the
// message length counts 12 bytes of head (a 32-bit 7 and a 64-bit 0) plus the data, so 4096 data
// bytes give 4108. Parse sends a whole stream through one reader, while later tests also call the
// message functions directly on payload bytes.
std::vector<uint8_t> DataFrame(uint32_t seq, const std::string& data) {
  std::vector<uint8_t> payload;
  Put put{payload};
  put.U8(kMsgData);
  put.U16(static_cast<uint16_t>(12 + data.size()));
  put.U32(7);
  put.U64(0);
  put.Bytes(data);
  FrameHeader h;
  h.type = kFrameData;
  h.seq = seq;
  h.ack = 100 + seq;
  return EncodeFrame(h, payload.data(), payload.size());
}

// Feeds `stream` in pieces of `step` bytes and lists what comes out:
// sequence numbers of sound frames, and of damaged ones as 1000 + seq.
std::vector<uint32_t> Parse(const std::vector<uint8_t>& stream, size_t step) {
  FrameReader r;
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < stream.size(); i += step) {
    // The last piece may be shorter than step; without the min, Feed would be told to read past
    // the end of the stream.
    r.Feed(stream.data() + i, std::min(step, stream.size() - i));
    FrameReader::Frame f;
    while (r.Next(&f)) seen.push_back(f.payload_ok ? f.header.seq : 1000 + f.header.seq);
  }
  return seen;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameReader, FindsFramesAmongGarbageInAnyPieces) {
  const std::string g = Pattern(5000, 1) + std::string("\x16\xA5\x5A\xC3\x16\xA5", 6);
  const auto stream = Cat({std::vector<uint8_t>(g.begin(), g.end()), DataFrame(1, Pattern(4096, 2)),
                           DataFrame(2, ""), DataFrame(3, Pattern(10, 3))});
  // At step 1 headers and payloads are split across many Feed calls; 1 << 20 is larger than the
  // stream, so a single Feed brings all three frames.
  for (size_t step : {1u, 7u, 4096u, 1u << 20}) {
    EXPECT_EQ(Parse(stream, step), (std::vector<uint32_t>{1, 2, 3})) << step;
  }
}

TEST(FrameReader, DamageAndLostBytesCostOnlyTheFrameHit) {
  auto f1 = DataFrame(1, Pattern(3000, 4));
  auto f2 = DataFrame(2, Pattern(3000, 5));
  auto f3 = DataFrame(3, Pattern(3000, 6));
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> want;
  };
  auto flipped = f2;
  flipped[500] ^= 0x10;  // payload: the header still speaks for it
  auto header_hit = f2;
  header_hit[9] ^= 0x01;  // header: no frame at all
  auto short_one = f2;
  // Frame 2 is now a byte shorter than its header announces, so the first byte of frame 3 falls
  // inside the length it claims. Frame 3 is still expected, so bytes taken for a damaged payload
  // have to be searched again for a header.
  short_one.erase(short_one.begin() + 700);  // a lost byte
  const std::vector<Case> cases = {
      {"bit in payload", Cat({f1, flipped, f3}), {1, 1002, 3}},
      {"bit in header", Cat({f1, header_hit, f3}), {1, 3}},
      {"lost byte", Cat({f1, short_one, f3}), {1, 1002, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.stream, 333), c.want) << c.what;
}

TEST(FrameReader, HandsOutDataCrcsOfSoundFrames) {
  const std::string data = Pattern(4000, 9);
  FrameReader r;
  const auto f = DataFrame(5, data);
  r.Feed(f.data(), f.size());
  FrameReader::Frame got;
  ASSERT_TRUE(r.Next(&got));
  ASSERT_TRUE(got.payload_ok);
  ASSERT_EQ(got.data_crcs.size(), 1u);
  EXPECT_EQ(got.data_crcs[0], Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(got.header.ack, 105u);
}

// The CRC built from known data CRCs equals the CRC of the bytes, for
// payloads with several messages, data among them.
TEST(PayloadCrc, KnownDataCrcsGiveTheSameCrc) {
  std::vector<uint8_t> p;
  Put put{p};
  std::vector<uint32_t> crcs;
  for (int i = 0; i < 3; ++i) {
    put.U8(kMsgFile);
    put.U16(3);
    put.Bytes("abc");
    // Sizes run 100, 1000 and 1900. Only data messages add to crcs, one each in payload order; the
    // file message before each adds none.
    const std::string d = Pattern(100 + 900 * i, 20 + i);
    put.U8(kMsgData);
    put.U16(static_cast<uint16_t>(12 + d.size()));
    put.U32(1);
    put.U64(0);
    put.Bytes(d);
    crcs.push_back(Crc32(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  }
  EXPECT_EQ(PayloadCrcWithData(p.data(), p.size(), crcs.data(), crcs.size()), Crc32(p.data(), p.size()));
}

// The file, data and end messages read back as written in both forms, at
// the numbers' edges; the compact form is the shorter, and a frame of
// compact data messages hands out the same data CRCs.
TEST(FileMessages, BothFormsReadBackAtTheEdges) {
  // A varint byte holds 7 bits, so a value grows from one byte to two between 127 and 128, and
  // from two to three between 16383 and 16384.
  const uint64_t edges[] = {0, 127, 128, 16383, 16384, UINT32_MAX, UINT64_MAX};
  for (bool compact : {false, true}) {
    for (uint64_t x : edges) {
      SCOPED_TRACE(std::to_string(x) + (compact ? " compact" : " fixed"));
      // An id has 32 bits, so UINT64_MAX is clamped to UINT32_MAX for it, while size, mtime and
      // offset take the full value.
      const uint32_t id = static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX));
      std::vector<uint8_t> pl;
      PutFileMsg(pl, FileMsg{id, x, x, "NAME.TXT"}, compact);
      PutEndMsg(pl, EndMsg{id, x, 0xDEADBEEF}, compact);
      const size_t at = pl.size();
      // PutDataHead writes in place instead of appending, so room is made first, and pl.data() is
      // taken after the resize, which may move the buffer.
      pl.resize(at + DataHeadSize(DataHead{id, x}, compact));
      PutDataHead(pl.data() + at, DataHead{id, x}, 5, compact);
      pl.insert(pl.end(), {1, 2, 3, 4, 5});

      FileMsg f;
      EndMsg e;
      DataHead d;
      size_t i = 0;
      // Messages are read in the order written. The length at i + 1 leaves out the message header,
      // so i moves on by both together.
      auto next = [&](auto get, auto* out) {
        const uint8_t type = pl[i];
        const size_t len = LoadU16(pl.data() + i + 1);
        const bool ok = get(type, pl.data() + i + kMsgHeader, len, out);
        i += kMsgHeader + len;
        return ok;
      };
      ASSERT_TRUE(next(GetFileMsg, &f));
      EXPECT_EQ(f.id, id);
      EXPECT_EQ(f.size, x);
      EXPECT_EQ(f.mtime, x);
      EXPECT_EQ(f.name, "NAME.TXT");
      ASSERT_TRUE(next(GetEndMsg, &e));
      EXPECT_EQ(e.size, x);
      EXPECT_EQ(e.crc, 0xDEADBEEFu);
      const uint8_t type = pl[i];
      const size_t len = LoadU16(pl.data() + i + 1);
      // GetDataHead returns how many bytes of the body the head takes, 0 for a malformed one; the
      // data is what remains of len.
      const size_t head = GetDataHead(type, pl.data() + i + kMsgHeader, len, &d);
      ASSERT_GT(head, 0u);
      EXPECT_EQ(d.id, id);
      EXPECT_EQ(d.offset, x);
      EXPECT_EQ(len - head, 5u);
      EXPECT_EQ(i + kMsgHeader + len, pl.size());
    }
  }
  const FileMsg small{1, 2048, 1700000000, "F0000001.DAT"};
  EXPECT_LT(FileMsgSize(small, true) + DataHeadSize({1, 0}, true), FileMsgSize(small, false) + kDataMsgOverhead);
}

// Numbers cut short or longer than 64 bits make the message malformed.
TEST(FileMessages, BrokenVarintsAreRefused) {
  // In the last body four empty groups precede 0x10, which lands at bit 28 and makes 2^32, one
  // more than an id can hold.
  const std::vector<std::vector<uint8_t>> bodies = {
      {0x80},                                                        // id cut short
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // offset of 11 bytes
      {0x80, 0x80, 0x80, 0x80, 0x10, 0x00},                          // id over 32 bits
  };
  for (const auto& b : bodies) EXPECT_EQ(GetDataHead(kMsgDataCompact, b.data(), b.size()), 0u);
}

TEST(PayloadCrc, CompactDataMessagesGiveTheirDataCrcs) {
  std::vector<uint8_t> payload;
  std::vector<uint32_t> crcs;
  for (int i = 0; i < 3; ++i) {
    const std::string d = Pattern(300 + 1000 * i, 40 + i);
    // Ids from 200 up need two varint bytes, and offsets 0, 70000 and 140000 take one, three and
    // three, so the head's size changes between messages.
    const DataHead h{static_cast<uint32_t>(200 + i), static_cast<uint64_t>(70000 * i)};
    const size_t at = payload.size();
    payload.resize(at + DataHeadSize(h, true));
    PutDataHead(payload.data() + at, h, d.size(), true);
    payload.insert(payload.end(), d.begin(), d.end());
    crcs.push_back(Crc32(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  }
  FrameHeader h;
  h.type = kFrameData;
  const auto frame = EncodeFrame(h, payload.data(), payload.size());
  FrameReader r;
  r.Feed(frame.data(), frame.size());
  FrameReader::Frame got;
  ASSERT_TRUE(r.Next(&got));
  ASSERT_TRUE(got.payload_ok);
  EXPECT_EQ(got.data_crcs, crcs);
  EXPECT_EQ(PayloadCrcWithData(payload.data(), payload.size(), crcs.data(), crcs.size()),
            Crc32(payload.data(), payload.size()));
}

}  // namespace
}  // namespace hslink_test
