// The virtual modem's phone book and the reading of what follows ATD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace machine::modem {

// Where a call goes: a TCP host (numeric address or "localhost") and port.
struct Destination {
  std::string host;
  std::string port;
  bool operator==(const Destination&) const = default;
};

// "host:port" or "[v6-address]:port"; the port is 1..65535 in digits.
std::optional<Destination> ParseHostPort(std::string_view text);

// A number as it is compared: spaces, dashes and the dial modifiers
// T P , W @ ; are dropped, letters upper-cased.
std::string NormalizeNumber(std::string_view number);

// Looks a number up in the book at `path` (lines "number host:port", '#'
// starts a comment, the first matching line wins). The file is read anew at
// every call so that edits take effect at the next dial.
// When nothing is found, `why` (if given) says why, naming the book's path
// and the system's reason when it cannot be read.
std::optional<Destination> LookUpNumber(const std::string& path, std::string_view number,
                                        std::string* why = nullptr);

// The destination of a dial string (the text after D): a number that is
// itself host:port is dialled as it stands, anything else through the book.
std::optional<Destination> ResolveDialString(std::string_view dial, const std::string& book_path,
                                             std::string* why = nullptr);

}  // namespace machine::modem
