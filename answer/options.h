// The answering side's settings and their command line.
#pragma once

#include <string>
#include <vector>

namespace answer {

struct AnswerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 0;  // 0: any free port, reported on the first output line
  int lines = 1;
  // The node's home: its Linux directory and the DOS path PALVO knows it by
  // (KVPATH). When `home` is empty it is found from `kvpath` through the
  // drive settings (PALVO_DRIVE_<L>, C: defaulting to the working directory).
  std::string home;
  std::string kvpath;
  bool kvpath_given = false;
  int com = 1;  // the call is handed over as PALVO_COM<com>=fd:3
  std::string script;
  std::vector<std::string> script_args;
  long calls = 0;  // end after this many calls; 0 for no end
  // Sent to each caller at once when set; "{line}" becomes the line number.
  // None by default: PALVO /H greets a PALVO caller itself, and a caller of
  // another kind must reach the other mailer without foreign bytes.
  std::string banner;
  double call_limit = 7200;  // seconds a call may last before it is hung up
  double grace = 5;          // seconds between "please end" and kill
  std::string port_file;     // receives the bound port number
  // Answer the one call on standard input and output (inetd, a systemd
  // socket with Accept=yes) instead of listening.
  bool stdio = false;
  // Where this program's own lines go: empty for standard output (standard
  // error with --stdio), "syslog" for the system log, else a file appended to.
  std::string log;
  bool help = false;         // --help: show the usage and end
  bool version = false;      // --version: show the version and end
};

// Parses argv[1..]. False with `error` set on a bad command line.
bool ParseOptions(int argc, const char* const* argv, AnswerOptions* options, std::string* error);
// Expands "{line}" and the escapes \r, \n, \\ of a banner text.
std::string ExpandBanner(const std::string& banner, int line);
const char* UsageText();

}  // namespace answer
