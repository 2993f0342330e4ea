// The status of a home as text for a person, and as JSON for scripts.
#pragma once

#include <string>

#include "status/view.h"

namespace status {

// The version of the JSON shape; it grows only by new members.
inline constexpr int kJsonShape = 1;

std::string TextReport(const HomeStatus& home);
std::string JsonReport(const HomeStatus& home);

// "2026-05-01 14:03:07" in local time.
std::string LocalTime(int64_t when);
// How long `seconds` are, rounded down to the largest unit: "45 s", "3 min",
// "5 h", "2 d".
std::string Span(int64_t seconds);

}  // namespace status
