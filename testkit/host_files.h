// Files on the host for tests, fuzz targets and benchmarks: a whole file
// read or written at once, and contents that do not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testkit {

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Creates or replaces the file, making its directories first; false when it
// cannot be written.
bool WriteWholeFile(const std::string& path, std::string_view content);
// `size` pseudo-random bytes, the same for the same seed.
std::string Pattern(size_t size, uint32_t seed);

}  // namespace testkit
