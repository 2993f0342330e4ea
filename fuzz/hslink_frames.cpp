// The transfer program's frame reader on an arbitrary byte stream, fed in
// pieces (the first input byte gives their size), with the hello decoder on
// every hello payload and the message decoders on every data payload; and
// the names the other side sends, made safe for the receive directory.
//
// Beyond not crashing: a frame is handed out only with a sound header CRC
// and, when its payload is reported sound, a sound payload CRC; a message
// that a decoder of wire.h takes, put again by its encoder, gives the body
// that came (up to what the decoder read); every name
// made from the other side's text is a valid upper-case 8.3 name, and so
// are its variants.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/fuzz_machine.h"
#include "hslink/names.h"
#include "machine/dos/names.h"
#include "hslink/wire.h"
#include "machine/dos/dos.h"

namespace {

void CheckName(const std::string& name) {
  FUZZ_CHECK(machine::dos::IsValid83(name));
  for (char c : name) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
}

// The fixed-size forms only: a varint of a compact one may have come longer
// than its encoder writes it.
void CheckMessage(uint8_t type, const uint8_t* body, size_t len) {
  std::vector<uint8_t> again;
  switch (type) {
    case hslink::kMsgFile: {
      hslink::FileMsg m;
      if (!hslink::GetFileMsg(type, body, len, &m)) return;
      hslink::PutFileMsg(again, m, false);
      break;
    }
    case hslink::kMsgData: {
      hslink::DataHead h;
      const size_t head = hslink::GetDataHead(type, body, len, &h);
      if (head == 0) return;
      again.resize(hslink::DataHeadSize(h, false));
      hslink::PutDataHead(again.data(), h, len - head, false);
      FUZZ_CHECK(hslink::LoadU16(again.data() + 1) == len);
      break;
    }
    case hslink::kMsgEnd: {
      hslink::EndMsg m;
      if (!hslink::GetEndMsg(type, body, len, &m)) return;
      hslink::PutEndMsg(again, m, false);
      break;
    }
    case hslink::kMsgSkip: {
      hslink::SkipMsg m;
      if (!hslink::GetSkipMsg(body, len, &m)) return;
      hslink::AppendMsg(again, type, hslink::SkipBody(m));
      break;
    }
    case hslink::kMsgResult: {
      hslink::ResultMsg m;
      if (!hslink::GetResultMsg(body, len, &m)) return;
      hslink::AppendMsg(again, type, hslink::ResultBody(m));
      break;
    }
    case hslink::kMsgResume: {
      hslink::ResumeMsg m;
      if (!hslink::GetResumeMsg(body, len, &m)) return;
      hslink::AppendMsg(again, type, hslink::ResumeBody(m));
      break;
    }
    case hslink::kMsgFrom: {
      hslink::FromMsg m;
      if (!hslink::GetFromMsg(body, len, &m)) return;
      hslink::AppendMsg(again, type, hslink::FromBody(m));
      break;
    }
    default:
      return;
  }
  FUZZ_CHECK(again.size() >= hslink::kMsgHeader && again[0] == type);
  const size_t n = again.size() - hslink::kMsgHeader;
  FUZZ_CHECK(n <= len && std::memcmp(again.data() + hslink::kMsgHeader, body, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 4 + 1;
  const uint8_t* p = data + 1;
  size_t n = std::min<size_t>(size - 1, 1 << 20);

  hslink::FrameReader reader;
  hslink::FrameReader::Frame f;
  size_t fed = 0;
  while (fed < n) {
    const size_t k = std::min(piece, n - fed);
    reader.Feed(p + fed, k);
    fed += k;
    while (reader.Next(&f)) {
      const uint8_t* header = f.payload - hslink::kHeaderSize;
      FUZZ_CHECK(std::memcmp(header, hslink::kMagic, 4) == 0);
      FUZZ_CHECK(hslink::LoadU32(header + 20) == hslink::Crc32(header, 20));
      FUZZ_CHECK(f.header.length == hslink::LoadU16(header + 6));
      if (f.header.length == 0) continue;
      const uint32_t stored = hslink::LoadU32(f.payload + f.header.length);
      FUZZ_CHECK(f.payload_ok == (stored == hslink::Crc32(f.payload, f.header.length)));
      if (f.payload_ok && f.header.type == hslink::kFrameHello) {
        hslink::Hello hello;
        bool ok = hslink::DecodeHello(f.payload, f.header.length, &hello);
        FUZZ_CHECK(ok == (f.header.length >= 32));
      }
      if (f.payload_ok && f.header.type == hslink::kFrameData) {
        for (size_t i = 0; i + hslink::kMsgHeader <= f.header.length;) {
          const size_t len = hslink::LoadU16(f.payload + i + 1);
          if (i + hslink::kMsgHeader + len > f.header.length) break;
          CheckMessage(f.payload[i], f.payload + i + hslink::kMsgHeader, len);
          i += hslink::kMsgHeader + len;
        }
      }
    }
  }
  FUZZ_CHECK(reader.skipped_bytes() <= n);

  // Names: the input as text, whole and in its first line.
  std::string_view text(reinterpret_cast<const char*>(p), std::min<size_t>(n, 512));
  for (std::string_view sent : {text, text.substr(0, text.find('\n'))}) {
    const std::string name = hslink::SafeDosName(sent);
    CheckName(name);
    // (A variant may equal the name itself, ABCDEF~1 for ABCDEF~1; the store
    // takes that as the end of the variants.)
    for (int k : {1, 2, 9, 10, 999, 1000, 123456}) CheckName(machine::dos::VariantName(name, k));
    const std::string shown = hslink::PrintableName(sent, 64);
    FUZZ_CHECK(shown.size() <= 64);
    for (char c : shown) FUZZ_CHECK(c > ' ' && c < 0x7F && c != ':');
  }
  return 0;
}
