// Where the machine layer's own words go: the run-time error line on the
// console and notices for whoever runs the program. The screen registers
// itself here, so the runtime and the devices beside it report without
// including the screen (which is built on the runtime).
#pragma once

#include <string_view>

namespace machine::diagnostics {

using LineSink = void (*)(std::string_view text);

struct Sink {
  LineSink console_line = nullptr;  // a line at the console's cursor
  LineSink notice = nullptr;        // a line on standard error, "<program>: <text>"
};

// Called once at start by the screen; later registrations replace earlier ones.
void Register(Sink sink);

// Without a registered sink the line goes to standard output, the notice to
// standard error, both as plain text.
void ConsoleLine(std::string_view text);
void Notice(std::string_view text);

}  // namespace machine::diagnostics
