/*
 * Gathers a descriptor's bytes in one growing buffer: TakeUntil polls up to a deadline, then Take
 * does a single read and appends it.
 */
#include "incoming.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "machine/runtime/runtime.h"

namespace testkit {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr double kMsPerSecond = 1000.0;

}  // namespace

int MsUntil(double deadline) {
  const double left = deadline - machine::SteadySeconds();
  // Above an hour a wait is no test's; the cap keeps the int in range.
  constexpr double kLongestWait = 3600.0;
  // Rounding up keeps a poll from waking just before the deadline: 0.0004 s left gives 1 ms, not
  // 0.
  return left <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left, kLongestWait) * kMsPerSecond));
}

Incoming::~Incoming() {
  if (fd_ >= 0) close(fd_);
}

void Incoming::Adopt(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  // Only the end mark is reset; bytes taken from the earlier descriptor stay in the buffer.
  ended_ = false;
}

std::string_view Incoming::Take() {
  if (ended()) return {};
  char buf[kReadChunk];
  const ssize_t got = read(fd_, buf, sizeof buf);
  // An interrupted or empty read is not the end, so the stream stays open for another try.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  if (got <= 0) {
    ended_ = true;  // end of stream, or a reset connection
    return {};
  }
  bytes_.append(buf, static_cast<size_t>(got));
  return std::string_view(bytes_).substr(bytes_.size() - static_cast<size_t>(got));
}

bool Incoming::TakeUntil(double deadline) {
  if (ended()) return true;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, MsUntil(deadline)) <= 0) return false;
  const size_t before = bytes_.size();
  Take();
  return ended() || bytes_.size() != before;
}

}  // namespace testkit
