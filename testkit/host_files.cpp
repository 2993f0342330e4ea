/*
 * Reads and writes whole files in binary mode and makes repeatable filler bytes.
 */
#include "host_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

// A file that cannot be opened gives the same empty string as an empty file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // The error code keeps this from throwing; without the directory the open below fails and the
  // result is false.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::string Pattern(size_t size, uint32_t seed) {
  // xorshift32, seeded through a multiplicative hash so that near seeds differ.
  std::string s(size, '\0');
  // Unsigned arithmetic wraps, so each seed gives a fixed start: seed 0 starts at 12345, and its
  // first byte is 0x7A.
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace testkit
