#include "hslink/pump.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "machine/runtime/runtime.h"

namespace hslink {

namespace {

// A read takes at most one largest frame's worth, so that the frame reader's
// first buffer always has room for it beside a frame begun: a 1 MiB read grew
// that buffer (zeroed, 1 MiB more resident in every hslink) for no speed.
constexpr size_t kReadChunk = 1u << 16;
constexpr size_t kWriteChunk = 1u << 20;
constexpr size_t kMaxIov = 256;
constexpr int kChunksPerWake = 8;         // so that one direction does not starve the other
constexpr double kLongestWait = 1.0;      // seconds
constexpr double kRedrawInterval = 0.25;  // seconds, for the status line on a terminal
constexpr double kGoodbyeFlush = 1.0;     // seconds for the last goodbye to go out
constexpr int kGoodbyePollMs = 100;
constexpr double kMsPerSecond = 1000;
// The kernel's output queue is kept to about this much of the line's time,
// so that acknowledgements, news of damage and frames sized to what is known
// now do not wait behind seconds of older bytes (a serial port's or a
// socket's buffer holds several KB). At least kLeastQueue, which lets a
// second write in while a small one drains on a local socket (it counts its
// buffers' memory, about 1.3 KB for one small write).
constexpr double kQueueTime = 0.25;   // seconds
constexpr long kLeastQueue = 1536;    // bytes
// While the queue is full, it is looked at again after the time its excess
// takes at the line's rate, within these bounds (seconds).
constexpr double kLeastRecheck = 0.002;
constexpr double kMostRecheck = 0.02;

// A read or write that only has to wait, not a line that failed.
bool OnlyWaits(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

std::string CarrierLost(int err) { return std::string("carrier lost (") + strerror(err) + ")"; }

// The descriptors one round waits on: the line first, then the store's
// notifications and the stop signal where there are any.
class PollSet {
 public:
  // Its place in the set; -1 for no descriptor.
  int Add(int fd, short events) {
    if (fd < 0) return -1;
    fds_[count_] = {fd, events, 0};
    return static_cast<int>(count_++);
  }
  int Wait(int timeout_ms) { return poll(fds_, count_, timeout_ms); }
  short Ready(int at) const { return at < 0 ? 0 : fds_[at].revents; }

 private:
  pollfd fds_[3];
  nfds_t count_ = 0;
};

}  // namespace

Pump::Pump(Engine* engine, ReceiveStore* store, const LinePort* line, Progress* progress, int stop_fd, bool terminal,
           double idle_limit)
    : engine_(*engine), store_(*store), line_(*line), progress_(*progress), stop_fd_(stop_fd), terminal_(terminal),
      idle_limit_(idle_limit), iov_(kMaxIov) {}

void Pump::Run() {
  engine_.Start(machine::SteadySeconds());
  while (!engine_.Finished() && Round()) {
  }
}

bool Pump::Round() {
  double now = machine::SteadySeconds();
  engine_.Tick(now);
  if (engine_.Finished()) return false;
  if (!announced_ && engine_.Connected()) {
    progress_.Say("hslink: connected");
    announced_ = true;
  }
  const bool want = engine_.WantsWrite();
  const long room = want ? QueueRoom() : 0;
  const bool held = want && room <= 0;  // the kernel holds enough already
  if (!want) want_since_ = -1;
  else if (want_since_ < 0) want_since_ = now;
  if (want && now - want_since_ >= idle_limit_) {
    engine_.LineLost(now, "the line takes no data");
    return false;
  }

  progress_.Flush();
  PollSet set;
  const int line_at = set.Add(line_.fd(), static_cast<short>(POLLIN | (want && !held ? POLLOUT : 0)));
  const int store_at = set.Add(store_.NotifyFd(), POLLIN);
  const int stop_at = set.Add(stop_fd_, POLLIN);
  int timeout = TimeoutMs(now, want);
  if (held) {
    const double recheck = std::clamp(static_cast<double>(-room) / engine_.LineRate(), kLeastRecheck, kMostRecheck);
    timeout = std::min(timeout, static_cast<int>(std::ceil(recheck * kMsPerSecond)));
  }
  const int rc = set.Wait(timeout);
  const int poll_error = errno;
  now = machine::SteadySeconds();
  if (rc < 0 && poll_error != EINTR) {
    engine_.Abort(now, std::string("poll failed: ") + strerror(poll_error));
    return false;
  }
  if (rc <= 0) return true;

  if (set.Ready(stop_at) & POLLIN) {
    engine_.Abort(now, "stopped by a signal");
    return false;
  }
  if (set.Ready(store_at) & POLLIN) engine_.StoreReady(now);
  const short line = set.Ready(line_at);
  if (line & (POLLIN | POLLHUP | POLLERR)) Receive(now);
  // A line that says nothing may still take bytes: try to write.
  if (!held && ((line & POLLOUT) || (want && !(line & POLLIN)))) Send(now);
  progress_.Update(now, engine_.Outgoing(), engine_.Incoming());
  return true;
}

// Until the engine's next deadline, the end of the wait for a line that
// takes no data, or the status line's next redraw, whichever is first.
int Pump::TimeoutMs(double now, bool want) const {
  double wait = engine_.NextDeadline() - now;
  if (terminal_) wait = std::min(wait, kRedrawInterval);
  if (want) wait = std::min(wait, want_since_ + idle_limit_ - now);
  wait = std::clamp(wait, 0.0, kLongestWait);
  return static_cast<int>(std::ceil(wait * kMsPerSecond));
}

// What the line has, a chunk at a time.
void Pump::Receive(double now) {
  for (int chunk = 0; chunk < kChunksPerWake && !engine_.Finished(); ++chunk) {
    uint8_t* space = engine_.InputSpace(kReadChunk);
    const ssize_t got = line_.Read(space, kReadChunk);
    if (got > 0) {
      engine_.InputCommitted(static_cast<size_t>(got), now);
      if (static_cast<size_t>(got) < kReadChunk) break;
      continue;
    }
    if (got == 0) {
      engine_.LineLost(now, "carrier lost");
    } else if (!OnlyWaits(errno)) {
      engine_.LineLost(now, CarrierLost(errno));
    }
    break;
  }
}

// What the engine has to send, for as long as the line takes all of it.
void Pump::Send(double now) {
  for (int chunk = 0; chunk < kChunksPerWake && !engine_.Finished(); ++chunk) {
    const long room = QueueRoom();
    if (room <= 0) break;
    const size_t count = engine_.Gather(iov_.data(), iov_.size(), std::min(kWriteChunk, static_cast<size_t>(room)), now);
    if (count == 0) break;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += iov_[i].iov_len;
    const ssize_t w = line_.Write(iov_.data(), count);
    if (w < 0) {
      const int err = errno;
      engine_.Sent(0, now);
      if (!OnlyWaits(err)) engine_.LineLost(now, CarrierLost(err));
      break;
    }
    engine_.Sent(static_cast<size_t>(w), now);
    want_since_ = now;
    if (static_cast<size_t>(w) < total) break;
  }
}

// Bytes the kernel's output queue may still take (kWriteChunk when it
// does not tell what it holds).
long Pump::QueueRoom() const {
  const long queued = line_.Queued();
  if (queued < 0) return static_cast<long>(kWriteChunk);
  // Never more than a write's chunk: a fast line's rate may be taken as vast.
  const double by_rate = std::min(engine_.LineRate() * kQueueTime, static_cast<double>(kWriteChunk));
  const long budget = std::max(kLeastQueue, static_cast<long>(by_rate));
  return budget - queued;
}

void Pump::FlushGoodbye() {
  const double until = machine::SteadySeconds() + kGoodbyeFlush;
  while (engine_.WantsWrite() && machine::SteadySeconds() < until) {
    pollfd pf{line_.fd(), POLLOUT, 0};
    if (poll(&pf, 1, kGoodbyePollMs) <= 0) continue;
    const size_t count = engine_.Gather(iov_.data(), iov_.size(), kWriteChunk, machine::SteadySeconds());
    if (count == 0) break;
    const ssize_t w = line_.Write(iov_.data(), count);
    if (w <= 0) break;
    engine_.Sent(static_cast<size_t>(w), machine::SteadySeconds());
  }
}

bool Pump::DrainStore(double seconds) {
  const bool done = store_.Drain(seconds);
  engine_.StoreReady(machine::SteadySeconds());
  return done;
}

}  // namespace hslink
