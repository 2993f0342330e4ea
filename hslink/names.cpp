#include "hslink/names.h"

#include <cctype>
#include <cstring>

namespace hslink {

namespace {

// Characters DOS allows in names, less those that mean something to shells
// or to the log reader.
bool Allowed(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("_-$#!~&@%^(){}", c) != nullptr && c != 0;
}

std::string Clean(std::string_view s, size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() == max) break;
    c = static_cast<unsigned char>(std::toupper(c));
    out.push_back(Allowed(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

// Names DOS takes for its devices whatever extension follows: a DOS program
// that opens CON.TXT talks to the console, not to the file.
bool DeviceName(std::string_view base) {
  static constexpr std::string_view kDevices[] = {"CON",  "NUL",  "AUX",  "PRN",  "COM1", "COM2",
                                                  "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  for (std::string_view device : kDevices)
    if (base == device) return true;
  return false;
}

}  // namespace

std::string SafeDosName(std::string_view sent) {
  // Only the last component counts: a drive, "..", "\" or "/" lose everything before them.
  const size_t cut = sent.find_last_of("\\/:");
  if (cut != std::string_view::npos) sent.remove_prefix(cut + 1);
  // Surrounding spaces and dots carry no name.
  while (!sent.empty() && (sent.front() == ' ' || sent.front() == '.')) sent.remove_prefix(1);
  while (!sent.empty() && (sent.back() == ' ' || sent.back() == '.')) sent.remove_suffix(1);
  std::string_view base = sent, ext;
  const size_t dot = sent.find_last_of('.');
  if (dot != std::string_view::npos) {
    base = sent.substr(0, dot);
    ext = sent.substr(dot + 1);
  }
  std::string b = Clean(base, 8);
  std::string e = Clean(ext, 3);
  if (b.empty()) b = "NONAME";
  // A device name gets a "_" after its base (CON.TXT -> CON_.TXT): still 8.3,
  // and a name nobody sends on purpose.
  if (DeviceName(b)) b += '_';
  return e.empty() ? b : b + "." + e;
}

std::string PrintableName(std::string_view s, size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() == max) break;
    out.push_back(c > ' ' && c < 0x7F && c != ':' ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace hslink
