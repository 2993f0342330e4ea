// The transfer program's frame reader on an arbitrary byte stream, fed in
// pieces (the first input byte gives their size), with the hello decoder on
// every hello payload; and the names the other side sends, made safe for
// the receive directory.
//
// Beyond not crashing: a frame is handed out only with a sound header CRC
// and, when its payload is reported sound, a sound payload CRC; every name
// made from the other side's text is a valid upper-case 8.3 name, and so
// are its variants.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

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
