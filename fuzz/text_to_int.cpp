// TextToInt on arbitrary text, compared with a reading of the same form built
// on the standard library's own conversions: leading blanks, an optional
// sign, then decimal digits within 32 bits, or "$" and at most eight
// significant hexadecimal digits taken as a 32-bit pattern; anything else 0.
// The number helpers around it must agree with it both ways.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fuzz_machine.h"
#include "console/text.h"

namespace {

bool AllOf(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

int32_t Expected(std::string_view text) {
  size_t blanks = text.find_first_not_of(' ');
  if (blanks == std::string_view::npos) return 0;
  text.remove_prefix(blanks);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const bool hex = !text.empty() && text[0] == '$';
  if (hex) text.remove_prefix(1);
  if (!AllOf(text, hex ? "0123456789ABCDEFabcdef" : "0123456789")) return 0;
  size_t zeros = text.find_first_not_of('0');
  std::string_view digits = zeros == std::string_view::npos ? std::string_view() : text.substr(zeros);
  if (hex) {
    if (digits.size() > 8) return 0;
    uint32_t value = 0;
    if (!digits.empty()) std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return static_cast<int32_t>(negative ? 0u - value : value);
  }
  if (digits.size() > 10) return 0;
  int64_t value = 0;
  if (!digits.empty()) std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Capped(data, size, 300);
  FUZZ_CHECK(TextToInt(text) == Expected(text));

  // Any 32-bit value survives the way out and back, in both notations.
  int32_t v = 0;
  if (size > 0) std::memcpy(&v, data, std::min(size, sizeof v));
  std::string decimal = IntToText(v);
  FUZZ_CHECK(TextToInt(decimal) == v);
  FUZZ_CHECK(TextToInt("  " + decimal) == v);
  FUZZ_CHECK(TextToInt(decimal + " ") == 0);
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%X", static_cast<uint32_t>(v));
  FUZZ_CHECK(TextToInt(hex) == v);
  std::snprintf(hex, sizeof hex, "-$%x", static_cast<uint32_t>(v));
  FUZZ_CHECK(TextToInt(hex) == static_cast<int32_t>(0u - static_cast<uint32_t>(v)));

  // ZeroPad never cuts and pads only with zeros in front.
  const int width = size > 4 ? data[4] : 0;
  std::string padded = ZeroPad(text, width);
  FUZZ_CHECK(padded.size() == std::max(text.size(), static_cast<size_t>(width)));
  FUZZ_CHECK(padded.compare(padded.size() - text.size(), text.size(), text) == 0);
  FUZZ_CHECK(padded.find_first_not_of('0') >= padded.size() - text.size());
  return 0;
}
