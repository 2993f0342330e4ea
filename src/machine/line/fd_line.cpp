// A connection that is already made, on an inherited descriptor: a socket, a
// pipe used both ways, or a tty. Carrier is up while it is open; DTR falling
// hangs up. The line owns the descriptor and closes it when destroyed.
//
// A socket line can be asked to leave what it reads for the next holder
// until this program first sends: until then a read only looks (MSG_PEEK),
// so a caller handed on unanswered (exit code 1) reaches the other mailer
// with every byte it sent, from the first on. The first send takes the
// looked-at bytes off the connection. While looking, nothing is read before
// the program has raised DTR (and a moment after, the time its driver takes
// to clear the chip), so that no byte is lost to the driver's start-up. A
// look that finds nothing new blocks until new bytes arrive, the call ends,
// DTR changes or the line is answered from the sending flow (PeekWait).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "machine/line/fd_io.h"
#include "machine/line/line.h"
#include "machine/line/peek_wait.h"

namespace machine {
namespace {

// While only looking, the line is read at most this far ahead; a caller
// that sends more before it is answered is held back.
constexpr size_t kLookLimit = 64 * 1024;
// How long after DTR first rises a looking line starts to read.
constexpr auto kPickUpDelay = std::chrono::milliseconds(50);

class FdLine : public Line {
 public:
  FdLine(int fd, bool look_until_sending) : fd_(fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      type_ = Type::kSocket;
      // A serial line sends byte by byte; on a TCP call Nagle's algorithm
      // would hold each small send back for the far end's delayed ACK.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on other sockets
    } else if (isatty(fd)) {
      type_ = Type::kTty;
    }
    looking_.store(look_until_sending && type_ == Type::kSocket);
    if (looking_.load()) look_wait_ = std::make_unique<PeekWait>(fd_);
  }
  ~FdLine() override {
    look_wait_.reset();
    close(fd_);
  }

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override {
    if (!open_.load()) return 0;
    if (looking_.load()) {
      std::unique_lock<std::mutex> lock(look_mu_);
      if (looking_.load()) return Look(lock, buf, max, timeout_ms);
    }
    size_t got = 0;
    if (fdio::ReadSome(fd_, type_ == Type::kSocket, buf, max, timeout_ms, &got) == fdio::ReadResult::kGone) {
      open_.store(false);
    }
    return got;
  }

  bool Write(const uint8_t* buf, size_t n) override {
    if (!open_.load()) return false;
    if (looking_.load()) TakeLookedAt();
    if (!fdio::WriteAll(fd_, type_ == Type::kSocket, buf, n, fdio::kWriteLimit)) {
      open_.store(false);  // refused or took nothing for too long: treated as gone
      return false;
    }
    return true;
  }

  void SetControl(bool dtr, bool rts) override {
    (void)rts;
    std::lock_guard<std::mutex> lock(mu_);
    if (dtr_ && !dtr) HangUp();
    if (!dtr_ && dtr) dtr_rose_ = std::chrono::steady_clock::now();
    if (dtr_ != dtr && look_wait_) look_wait_->Wake();  // a look waits for the pick-up or ends
    dtr_ = dtr;
  }

  ModemStatus Status() override {
    bool up = open_.load();
    return ModemStatus{up, up, up, false};
  }

  int HandOverFd() override { return fd_; }
  // While looking, the line's own timed read is the wait; once the call has
  // gone, the descriptor (which reads as ended for ever) is.
  int WaitFd() override { return looking_.load() && open_.load() ? -1 : fd_; }
  void InterruptRead() override {
    if (!look_wait_) return;
    interrupted_.store(true);
    look_wait_->Wake();
  }
  std::string Describe() const override { return "fd:" + std::to_string(fd_); }

 private:
  enum class Type { kSocket, kPipe, kTty };

  // Hands on the bytes past those already looked at, without taking any off
  // the connection; waits at most `timeout_ms` for new ones.
  size_t Look(std::unique_lock<std::mutex>& lock, uint8_t* buf, size_t max, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    for (;;) {
      const Clock::time_point pick_up = PickUpTime();
      const bool picked_up = Clock::now() >= pick_up;
      size_t want = picked_up ? std::min(looked_ + max, kLookLimit) : 0;
      if (want > looked_) {
        peek_.resize(want);
        ssize_t r = recv(fd_, peek_.data(), want, MSG_PEEK | MSG_DONTWAIT);
        if (r > static_cast<ssize_t>(looked_)) {
          size_t fresh = static_cast<size_t>(r) - looked_;
          std::memcpy(buf, peek_.data() + looked_, fresh);
          looked_ = static_cast<size_t>(r);
          return fresh;
        }
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          open_.store(false);
          return 0;
        }
      }
      // Nothing new: the far end may have finished sending.
      pollfd p{fd_, POLLRDHUP, 0};
      if (picked_up && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        open_.store(false);
        return 0;
      }
      const auto now = Clock::now();
      if (now >= deadline) return 0;
      // Before the pick-up its time ends the wait, or DTR changing.
      const auto until = picked_up ? deadline : std::min(deadline, pick_up);
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (interrupted_.exchange(false)) return 0;
      lock.unlock();
      look_wait_->Wait(static_cast<int>(ms));
      lock.lock();
      if (!looking_.load() || !open_.load() || interrupted_.exchange(false)) return 0;
    }
  }

  // When a looking line starts to read: kPickUpDelay after DTR rose; never
  // while DTR is down.
  std::chrono::steady_clock::time_point PickUpTime() {
    std::lock_guard<std::mutex> lock(mu_);
    return dtr_ ? dtr_rose_ + kPickUpDelay : std::chrono::steady_clock::time_point::max();
  }

  // The first send answers the call: what was looked at is taken off.
  void TakeLookedAt() {
    std::lock_guard<std::mutex> lock(look_mu_);
    if (!looking_.load()) return;
    uint8_t sink[1024];
    while (looked_ > 0) {
      ssize_t r = recv(fd_, sink, std::min(looked_, sizeof sink), MSG_DONTWAIT);
      if (r > 0) {
        looked_ -= static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // looked-at bytes are queued; only a broken connection ends here
      }
    }
    looked_ = 0;
    peek_.clear();
    peek_.shrink_to_fit();
    looking_.store(false);
    look_wait_->Stop();  // a look waiting on the reading flow ends now
  }

  void HangUp() {
    open_.store(false);
    if (type_ == Type::kSocket) {
      shutdown(fd_, SHUT_RDWR);  // the far end sees the end of the connection
      return;
    }
    if (type_ == Type::kTty) {
      int bits = TIOCM_DTR;
      if (ioctl(fd_, TIOCMBIC, &bits) == 0) return;
      // A pty has no modem lines: let go of it like a pipe.
    }
    // Our end of a pipe goes; the descriptor number stays valid (on
    // /dev/null) so that a thread still waiting on it never meets a reused one.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, fd_);
      close(null_fd);
    }
  }

  int fd_;
  Type type_ = Type::kPipe;
  std::atomic<bool> open_{true};
  std::atomic<bool> looking_{false};
  std::atomic<bool> interrupted_{false};  // a look that waits is to return
  std::mutex look_mu_;  // the look-ahead, between the reading and the sending flow
  size_t looked_ = 0;   // bytes at the head of the connection already handed on
  std::vector<uint8_t> peek_;
  std::unique_ptr<PeekWait> look_wait_;  // while looking; kept to the end, a reader may still hold it
  std::mutex mu_;
  bool dtr_ = false;
  std::chrono::steady_clock::time_point dtr_rose_;
};

}  // namespace

std::unique_ptr<Line> MakeFdLine(int fd, bool look_until_sending) {
  return std::make_unique<FdLine>(fd, look_until_sending);
}

}  // namespace machine
