/*
 * Turns the argument words and the environment into an Options, writing straight into the caller's
 * object so that whatever is not given keeps its default. ParseOptions goes over the words twice,
 * first for the log name and then for everything, and stops at the first bad one with a message;
 * options set before that point stay set. ApplyEnvironment is the lenient half: it skips a value
 * it cannot take and reports nothing.
 */
#include "hslink/options.h"

#include <cctype>
#include <cstdlib>

#include "hslink/wire.h"
#include "machine/runtime/runtime.h"

namespace hslink {

const char kUsage[] =
    "usage: hslink -p<n> [@<list>] -u<dir> -s<size> [-o] -lf<log>\n"
    "  -p<n>     the line: COM<n> (1-4), given as PALVO_COM<n>=fd:<N>\n"
    "  @<list>   send every file named on a line of this text file\n"
    "  -u<dir>   receive into this directory (default: C:\\)\n"
    "  -s<size>  data block on a slow line, 128-32768 bytes (default 4096);\n"
    "            on a fast line frames grow up to 64 KiB\n"
    "  -o        store a file whose name is taken under a free variant name\n"
    "            (without -o such a file is refused)\n"
    "  -lf<log>  write the transfer log to this file\n"
    "hslink --help | --version\n"
    "PALVO_COM<n> is fd:<N> (an open connection) or tty:<device>. Environment:\n"
    "HSLINK_START_LIMIT, HSLINK_IDLE_LIMIT (seconds), HSLINK_LINE_SPEED (bit/s),\n"
    "HSLINK_PEER, HSLINK_CLAIM_FD, HSLINK_MIN_FREE, HSLINK_PARTIALS_PEER,\n"
    "HSLINK_PARTIALS_ALL (bytes, K, M, G), HSLINK_TRACE=1. See hslink(1).\n";

namespace {

// Takes plain decimal digits, so a sign, a space or a suffix fails. The limit of nine digits keeps
// strtol from overflowing even where long has 32 bits. `*out` is written on success alone.
bool Number(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* opts, std::string* error) {
  // The log first, so that it is known even when another option is wrong.
  for (const auto& a : args) {
    // The size test comes first because a[1] and a[2] are read after it. A bare "-lf" stores an
    // empty name, which the second pass reports; of several -lf the last one counts.
    if (a.size() >= 3 && (a[0] == '-' || a[0] == '/') && std::tolower(static_cast<unsigned char>(a[1])) == 'l' &&
        std::tolower(static_cast<unsigned char>(a[2])) == 'f')
      opts->log = a.substr(3);
  }
  bool have_port = false;
  for (const auto& a : args) {
    if (a.empty()) continue;  // two spaces in a row
    if (a[0] == '@') {
      if (a.size() == 1) {
        *error = "no file name after @";
        return false;
      }
      // Lists add up in the order given, whereas a repeated -p, -u or -s replaces the earlier
      // value.
      opts->lists.push_back(a.substr(1));
      continue;
    }
    if (a[0] != '-' && a[0] != '/') {
      *error = "unexpected argument " + a;
      return false;
    }
    // Either case is taken: "/S4096" gives letter 's' and rest "4096". A lone "-" gives letter 0
    // and ends in the default case as an unknown option.
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(a.size() > 1 ? a[1] : 0)));
    const std::string rest = a.size() > 2 ? a.substr(2) : "";
    long v = 0;
    switch (letter) {
      case 'p':
        if (!Number(rest, 1, 4, &v)) {
          *error = "bad port in " + a + " (1 to 4)";
          return false;
        }
        opts->port = static_cast<int>(v);
        have_port = true;
        break;
      case 'u':
        if (rest.empty()) {
          *error = "no directory after -u";
          return false;
        }
        opts->recv_dir = rest;
        break;
      case 's':
        if (!Number(rest, kMinBlock, kMaxBlock, &v)) {
          *error = "bad block size in " + a + " (" + std::to_string(kMinBlock) + " to " + std::to_string(kMaxBlock) + ")";
          return false;
        }
        opts->block = static_cast<unsigned>(v);
        break;
      // A switch without a value, so "-off" is refused instead of being read as -o.
      case 'o':
        if (!rest.empty()) {
          *error = "unknown option " + a;
          return false;
        }
        opts->variants = true;
        break;
      case 'l':
        if (a.size() < 3 || std::tolower(static_cast<unsigned char>(a[2])) != 'f') {
          *error = "unknown option " + a;
          return false;
        }
        // Tests the name the first pass left, not this word's own text.
        if (opts->log.empty()) {
          *error = "no file name after -lf";
          return false;
        }
        break;
      default:
        *error = "unknown option " + a;
        return false;
    }
  }
  if (!have_port) {
    *error = "no line given (-p<n>)";
    return false;
  }
  return true;
}

void ApplyEnvironment(Options* opts) {
  auto read = [](const char* name, double* out) {
    const std::string v = machine::GetEnv(name);
    if (v.empty()) return;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // The whole text must be a number: "30s" stops at the 's' and leaves the default, as do zero,
    // negative values, "nan" and "inf".
    if (end && *end == 0 && d > 0 && d < 1e6) *out = d;
  };
  read("HSLINK_IDLE_LIMIT", &opts->idle_limit);
  read("HSLINK_START_LIMIT", &opts->start_limit);
  read("HSLINK_LINE_SPEED", &opts->line_speed);
  auto bytes = [](const char* name, uint64_t* out) {
    uint64_t n = 0;
    if (ParseByteCount(machine::GetEnv(name), &n)) *out = n;
  };
  if (uint64_t n = 0; ParseByteCount(machine::GetEnv("HSLINK_MIN_FREE"), &n)) opts->room.reserve = n;
  bytes("HSLINK_PARTIALS_PEER", &opts->room.partials_per_peer);
  bytes("HSLINK_PARTIALS_ALL", &opts->room.partials_all);
}

}  // namespace hslink
