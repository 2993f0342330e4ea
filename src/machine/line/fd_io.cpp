#include "machine/line/fd_io.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace machine::fdio {
namespace {

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return true;  // let the read or write report the error
  }
}

// write() on a pipe or tty whose reader has gone raises SIGPIPE; it is
// blocked on this thread for the call and a pending one is taken away.
ssize_t WriteNoSignal(int fd, const uint8_t* buf, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = write(fd, buf, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

}  // namespace

ReadResult ReadSome(int fd, bool socket, uint8_t* buf, size_t max, int timeout_ms, size_t* got) {
  *got = 0;
  if (max == 0) return ReadResult::kNothing;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t r;
    if (socket) {
      r = recv(fd, buf, max, MSG_DONTWAIT);
    } else {
      // A descriptor shared with others may be blocking: read only when ready.
      if (!WaitFor(fd, POLLIN, attempt == 0 ? 0 : timeout_ms)) {
        if (attempt == 0 && timeout_ms > 0) continue;
        return ReadResult::kNothing;
      }
      r = read(fd, buf, max);
    }
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return ReadResult::kData;
    }
    if (r == 0) return ReadResult::kGone;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kGone;
    if (attempt == 0 && timeout_ms > 0) {
      if (socket && !WaitFor(fd, POLLIN, timeout_ms)) return ReadResult::kNothing;
      continue;
    }
    return ReadResult::kNothing;
  }
  return ReadResult::kNothing;
}

bool WriteAll(int fd, bool socket, const uint8_t* buf, size_t n, double limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  size_t done = 0;
  while (done < n) {
    ssize_t r = socket ? send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (!socket) {
      // poll first: a blocking pipe or tty must not stall beyond the limit.
      // Once writable, a pipe takes PIPE_BUF bytes and a tty 256 at once.
      errno = EAGAIN;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 0) > 0) r = WriteNoSignal(fd, buf + done, std::min<size_t>(n - done, 256));
    }
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    WaitFor(fd, POLLOUT, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return true;
}

}  // namespace machine::fdio
