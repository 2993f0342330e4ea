// The phone book: which TCP address answers a dialled number.
#include "machine/modem/phonebook.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace machine::modem {
namespace {

// The set is spelled out so that the result does not depend on the locale and a negative char
// needs no cast.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// T and P count wherever they stand, not just in front, so "PAT-12" is compared as "A12". Both the
// dialled number and the book's entry lose them alike.
bool IsDialModifier(char c) {
  switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'T': case 'P': case ',': case 'W': case '@': case ';': case '-': case ' ': case '\t':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Destination> ParseHostPort(std::string_view text) {
  text = Trim(text);
  std::string_view host, port;
  // With "[::1]:23" the bracket closes at index 4, so the host is the 3 characters from index 1,
  // "::1", and the port starts at index 6. The brackets are not kept in the host.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.find(':');
    // Exactly one colon is allowed here: in a bare IPv6 address nothing would tell the port from
    // the last group.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : host) {
    if (IsSpace(c)) return std::nullopt;
  }
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  // Printing the value again drops leading zeros: "0023" becomes "23", so equal ports compare
  // equal as text.
  return Destination{std::string(host), std::to_string(value)};
}

std::string NormalizeNumber(std::string_view number) {
  std::string out;
  for (char c : number) {
    if (IsDialModifier(c) || IsSpace(c)) continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<Destination> LookUpNumber(const std::string& path, std::string_view number, std::string* why) {
  auto because = [&](std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  const std::string wanted = NormalizeNumber(number);
  // A string of modifiers alone, such as ",;", ends here before the book is opened.
  if (wanted.empty()) return because("no number to dial");
  if (path.empty()) return because("PALVO_PHONEBOOK is not set: " + std::string(number) + " cannot be looked up");
  std::ifstream in(path);
  if (!in) return because("the phone book " + path + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    // Trimming comes before the split; otherwise a blank at the line's end would be taken for the
    // one before the address.
    rest = Trim(rest);
    // The address is the last word; everything before it is the number,
    // which may itself contain spaces.
    size_t split = rest.find_last_of(" \t");
    if (split == std::string_view::npos) continue;
    auto dest = ParseHostPort(rest.substr(split + 1));
    // A line whose last word is no valid address is skipped without a message, and the search goes
    // on.
    if (!dest) continue;
    std::string book_number = NormalizeNumber(rest.substr(0, split));
    if (!book_number.empty() && book_number == wanted) return dest;
  }
  // The loop ends on a read error as well as at the end of the file; only the latter means the
  // number is absent.
  if (in.bad()) return because("the phone book " + path + ": " + std::strerror(errno));
  return because(std::string(number) + " is not in the phone book " + path);
}

std::optional<Destination> ResolveDialString(std::string_view dial, const std::string& book_path,
                                             std::string* why) {
  std::string_view text = Trim(dial);
  // Tone/pulse selectors in front, and a "stay in command mode" ';' behind,
  // say nothing about where the call goes.
  while (!text.empty() && (std::toupper(static_cast<unsigned char>(text.front())) == 'T' ||
                           std::toupper(static_cast<unsigned char>(text.front())) == 'P' ||
                           IsSpace(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ';' || IsSpace(text.back()))) text.remove_suffix(1);
  // A direct address never touches the book, so it can be dialled with no book set.
  if (auto direct = ParseHostPort(text)) return direct;
  return LookUpNumber(book_path, text, why);
}

}  // namespace machine::modem
