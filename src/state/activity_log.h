// The activity log PALVO.LOG, the program's exit, and the input/output check.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/dos/dos.h"

// Appends one stamped line "mm-dd-yy hh:mm:ss  text" (cut to 255) to the log.
void LogLine(std::string_view text);
// Writes a line to the log as it stands, without date and time.
void LogRaw(std::string_view text);
// Closes the log if it is open and ends the program with `code`.
[[noreturn]] void Finish(uint8_t code);
// The input/output check: a DOS error other than 0 stops the program with
// "Runtime error NNN at <place>." and the error number as exit code.
void IoCheck(int error, std::string_view place);
// The same check for an operation on the file `dos_path`: before the stop,
// a notice on standard error names the Linux path and the system's reason.
void IoCheckFile(int error, std::string_view place, std::string_view dos_path, machine::dos::Access want);
// A notice naming the Linux path and the reason when `dos_path` cannot be
// used for `want`; `what` says what the path is ("the mail directory").
// True when it could be used.
bool CheckPath(std::string_view what, std::string_view dos_path, machine::dos::Access want);
