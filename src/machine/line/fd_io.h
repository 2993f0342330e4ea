// Descriptor reads and writes shared by the fd and tty lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine::fdio {

// How long a write may wait for a far end that takes nothing.
constexpr double kWriteLimit = 30.0;

enum class ReadResult { kData, kNothing, kGone };

// Reads up to `max` bytes, waiting at most `timeout_ms` for the first.
// kGone on end of file or a hard error.
ReadResult ReadSome(int fd, bool socket, uint8_t* buf, size_t max, int timeout_ms, size_t* got);
// Writes all `n` bytes, waiting for room at most `limit` seconds in all.
// Never raises SIGPIPE. False when the far end is gone or took nothing in time.
bool WriteAll(int fd, bool socket, const uint8_t* buf, size_t n, double limit);

}  // namespace machine::fdio
