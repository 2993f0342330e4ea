/*
 * Turns the command line into AnswerOptions and expands banner text for a line. ParseOptions goes
 * through the arguments once, left to right, overwriting the defaults already in the structure, so
 * the last of several equal options wins. Numbers pass through ToLong or ToSeconds, which check
 * the range before storing anything. The banner is stored as typed, and ExpandBanner works on it
 * separately because the result depends on the line number. After a failed parse the options read
 * so far remain set.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace answer {

namespace {

// Accepts the text only when strtol consumes it to the end: "80x" stops at the x and fails. errno
// is cleared first because strtol sets it on overflow but does not reset it on success. `out` is
// left alone on failure.
bool ToLong(const std::string& text, long low, long high, long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ToSeconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan" without an error, so they are turned away here. Fractions such as
  // "0.5" are accepted.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

// The defaults in this text are written by hand and repeat the initializers in AnswerOptions;
// change both together.
const char* UsageText() {
  return "usage: palvo-answer --script PATH [options] [-- ARGS...]\n"
         "  --port P          TCP port to answer on (0: any free port; default 0)\n"
         "  --bind ADDR       address to listen on (default 127.0.0.1)\n"
         "  --lines N         number of lines, calls answered at once (default 1)\n"
         "  --kvpath DOSPATH  the node's KVPATH, e.g. C:\\MAILER (default: $KVPATH)\n"
         "  --home DIR        the Linux directory of that KVPATH (default: found\n"
         "                    through PALVO_DRIVE_<L>)\n"
         "  --com N           hand the call over as PALVO_COM<N>=fd:3 (default 1)\n"
         "  --calls K         end after K calls; --once is --calls 1\n"
         "  --banner TEXT     greeting sent to each caller at once (default none: it\n"
         "                    would reach a caller handed to another mailer);\n"
         "                    {line} is the line number,\n"
         "                    \\r \\n \\\\ are escapes\n"
         "  --call-limit S    hang up a call after S seconds (default 7200)\n"
         "  --grace S         seconds a script has to end before it is killed (default 5)\n"
         "  --port-file FILE  write the port number there once listening\n"
         "  --stdio           answer the one call on standard input and output\n"
         "                    (inetd, systemd socket with Accept=yes) and end\n"
         "  --log TARGET      where this program's lines go: a file (appended, and\n"
         "                    opened anew on SIGHUP) or syslog (default: standard\n"
         "                    output; with --stdio, standard error)\n"
         "  --help, --version show this text or the version and end\n"
         "ARGS after -- are passed to the script. See palvo-answer(8).\n";
}

bool ParseOptions(int argc, const char* const* argv, AnswerOptions* o, std::string* error) {
  auto fail = [&](const std::string& text) {
    *error = text;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      // Steps past the "--" and takes the rest unread, so an "--once" after it goes to the script.
      // The check for --script below still runs.
      for (++i; i < argc; ++i) o->script_args.emplace_back(argv[i]);
      break;
    }
    // Returns before the check for --script, so "--help" works alone. A bad option standing
    // earlier on the line is still reported first.
    if (arg == "--help" || arg == "--version") {
      (arg == "--help" ? o->help : o->version) = true;
      return true;  // nothing else is needed then
    }
    if (arg == "--once") {
      o->calls = 1;
      continue;
    }
    if (arg == "--stdio") {
      o->stdio = true;
      continue;
    }
    // Names are checked before a value is taken, so an unknown last option is reported as unknown,
    // not as lacking a value. A new option needs an entry here and a branch below; with the entry
    // alone its value would be dropped silently. "--port=80" matches no entry, as the value must
    // be a separate argument.
    static const std::string_view kWithValue[] = {
        "--port",    "--bind",   "--lines",      "--kvpath", "--home",     "--com",
        "--script",  "--calls",  "--banner",     "--call-limit", "--grace", "--port-file", "--log"};
    bool known = false;
    for (auto name : kWithValue) known = known || arg == name;
    if (!known) return fail("unknown option " + std::string(arg));
    if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
    // The next argument is taken whatever it looks like, so a banner may begin with dashes.
    std::string value = argv[++i];
    long n = 0;
    if (arg == "--port") {
      if (!ToLong(value, 0, 65535, &n)) return fail("--port must be 0..65535");
      o->port = static_cast<int>(n);
    } else if (arg == "--bind") {
      o->bind_address = value;
    } else if (arg == "--lines") {
      // LINE<n> must stay an 8.3 name.
      if (!ToLong(value, 1, 999, &n)) return fail("--lines must be 1..999");
      o->lines = static_cast<int>(n);
    } else if (arg == "--kvpath") {
      o->kvpath = value;
      // Lets an empty path given on purpose be told apart from no option at all.
      o->kvpath_given = true;
    } else if (arg == "--home") {
      o->home = value;
    } else if (arg == "--com") {
      if (!ToLong(value, 1, 4, &n)) return fail("--com must be 1..4");
      o->com = static_cast<int>(n);
    } else if (arg == "--script") {
      o->script = value;
    } else if (arg == "--calls") {
      // Starts at 1 because 0 in `calls` means no end; that is had by leaving the option out.
      if (!ToLong(value, 1, 1000000000L, &n)) return fail("--calls must be a positive number");
      o->calls = n;
    } else if (arg == "--banner") {
      o->banner = value;
    } else if (arg == "--call-limit") {
      // Writes straight into the field, which ToSeconds leaves unchanged when the text is refused.
      if (!ToSeconds(value, &o->call_limit)) return fail("--call-limit must be positive seconds");
    } else if (arg == "--grace") {
      if (!ToSeconds(value, &o->grace)) return fail("--grace must be positive seconds");
    } else if (arg == "--port-file") {
      o->port_file = value;
    } else if (arg == "--log") {
      o->log = value;
    }
  }
  // Also catches "--script" given with an empty value.
  if (o->script.empty()) return fail("--script is required");
  return true;
}

std::string ExpandBanner(const std::string& banner, int line) {
  std::string out;
  for (size_t i = 0; i < banner.size(); ++i) {
    char c = banner[i];
    if (c == '\\' && i + 1 < banner.size()) {
      char e = banner[i + 1];
      if (e == 'r' || e == 'n' || e == '\\') {
        out += e == 'r' ? '\r' : e == 'n' ? '\n' : '\\';
        ++i;
        continue;
      }
    }
    // compare cuts the length at the end of the string, so a short tail such as "{li" simply
    // doesn't match. Adding 5, with the loop's own step, passes the six characters.
    if (banner.compare(i, 6, "{line}") == 0) {
      out += std::to_string(line);
      i += 5;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace answer
