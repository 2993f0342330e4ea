// The machine every fuzz target runs PALVO's readers on: a temporary drive C:
// with the mail directories, a fake clock (every time limit passes at once),
// a captured console, scripted keys, and a program end that throws
// machine::ProgramExit instead of leaving the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/line/line.h"
#include "machine/runtime/runtime.h"
#include "script_line.h"

namespace fuzz {

// Inputs of several files or replies: the parts are cut at this line.
inline constexpr std::string_view kPartMarker = "\n--8<--\n";
// At most `max_parts` parts; the last one keeps any further markers.
std::vector<std::string_view> SplitParts(std::string_view input, size_t max_parts);
// The input as text, at most `max` bytes of it.
std::string_view Capped(const uint8_t* data, size_t size, size_t max);

// The temporary drive C: (created once per process, removed at exit); every
// run starts with empty MAILOUT, MAILOUT\FILEOUT, MAILWORK, MAILIN,
// MAILIN\FILEIN and the home directory MAILER.
const std::string& DriveRoot();
std::string HostPath(std::string_view rel);  // "MAILOUT/G0017077.123" on drive C:
void WriteHostFile(std::string_view rel, std::string_view content);
std::string ReadWholeFile(std::string_view rel);
std::vector<std::string> ListHostDir(std::string_view rel);  // regular files, sorted

// Everything back to a fresh program start: clock at 14:03:07 on 06-15-1993,
// exit state, console capture, keys, SessionState (MailDrive C:, HomeDir
// C:\MAILER, COM1), the mail directories emptied, PALVO.LOG open.
void BeginRun();
// Runs `body` until the program ends; the exit code, or -1 when it returned.
int RunToExit(const std::function<void()>& body);

// A scripted far end behind COM1 (16550A), the port opened as start-up does
// (38400 8N1, 4096-byte receive buffer). Owned by the machine until EndRun().
machine::ScriptLine* AttachScriptLine();
// Serial ports closed, lines removed. With PALVO_FUZZ_SHOW set, the run's
// console and PALVO.LOG are printed to standard error first.
void EndRun();

machine::FakeClock& Clock();
std::string ConsoleText();
std::string LogText();  // PALVO.LOG as written

// A violated expectation: says what and where, then aborts so that the
// fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)
