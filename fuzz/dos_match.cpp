// The DOS wildcard matcher and the 8.3 name test on arbitrary text: the
// input is a pattern, a NUL byte, and a name (without a NUL, the whole input
// is both).
//
// Beyond not crashing, what MS-DOS matching promises: only valid 8.3 names
// match; a valid name matches itself and "*.*"; letter case plays no part;
// "?" in a pattern matches whatever stands in its place.
#include <cstdint>
#include <string>

#include "common/fuzz_machine.h"
#include "console/text.h"
#include "machine/dos/dos.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dos = machine::dos;
  std::string_view input = fuzz::Capped(data, size, 256);
  size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view name = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const bool valid = dos::IsValid83(name);
  const bool match = dos::MatchPattern(pattern, name);
  if (match) FUZZ_CHECK(valid);
  FUZZ_CHECK(dos::IsValid83(UpperText(name)) == valid);
  FUZZ_CHECK(dos::MatchPattern(UpperText(pattern), Lower(name)) == match);
  FUZZ_CHECK(dos::MatchPattern("*.*", name) == valid);
  if (valid) {
    FUZZ_CHECK(dos::MatchPattern(name, name));
    // Any character of the name may become "?" and it still matches.
    std::string wild(name);
    for (size_t i = 0; i < wild.size(); i += 2)
      if (wild[i] != '.') wild[i] = '?';
    FUZZ_CHECK(dos::MatchPattern(wild, name));
  }
  return 0;
}
