// Ordinary console output as PALVO's procedures use it.
#pragma once

#include <string_view>

#include "machine/screen/screen.h"

// One console line (an empty line when `text` is empty).
inline void WriteLine(std::string_view text = {}) { machine::screen::WriteLn(text); }
// Console text without a line end.
inline void WriteText(std::string_view text) { machine::screen::Write(text); }
