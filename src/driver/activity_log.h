// The activity log PALVO.LOG, the program's exit, and the input/output check.
#pragma once

#include <cstdint>
#include <string_view>

// Appends one stamped line "mm-dd-yy hh:mm:ss  text" (cut to 255) to the log.
void LogLine(std::string_view text);
// Writes a line to the log as it stands, without date and time.
void LogRaw(std::string_view text);
// Closes the log if it is open and ends the program with `code`.
[[noreturn]] void Finish(uint8_t code);
// The input/output check: a DOS error other than 0 stops the program with
// "Runtime error NNN at <place>." and the error number as exit code.
void IoCheck(int error, std::string_view place);
