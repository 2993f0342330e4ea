// The version the three programs report with --version.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kPalvoVersion[] = "0.2.0";

// "<program> (PALVO) <version>", the first line of --version.
inline std::string VersionLine(std::string_view program) {
  return std::string(program) + " (PALVO) " + kPalvoVersion;
}
