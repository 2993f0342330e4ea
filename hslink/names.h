// File names from the other side, made safe for the receive directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace hslink {

// Reduces a name sent by the other side to an upper-case DOS 8.3 name: no
// drive, no directory, no spaces or control characters, at most eight
// characters before the one dot and three after it, never a DOS device name
// (CON, NUL, AUX, PRN, COM1-COM4, LPT1-LPT3 gain a "_": CON.TXT -> CON_.TXT).
// Never empty.
std::string SafeDosName(std::string_view sent);

// Printable ASCII only, no spaces or colons, at most `max` characters: for
// quoting the other side's name in the log and on the console.
std::string PrintableName(std::string_view s, size_t max = 64);

}  // namespace hslink
