// Code page 437, the PC's character set, drawn as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace machine::screen {

// The Unicode character the PC shows for `code`, including the glyphs of
// the control codes 01h-1Fh and 7Fh; code 0 shows as a blank.
char32_t Cp437ToUnicode(uint8_t code);
// The same as UTF-8 bytes.
std::string_view Cp437ToUtf8(uint8_t code);
// A whole text, byte by byte.
std::string Cp437TextToUtf8(std::string_view text);

}  // namespace machine::screen
