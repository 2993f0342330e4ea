// A connection that is already made, on an inherited descriptor: a socket, a
// pipe used both ways, or a tty. Carrier is up while it is open; DTR falling
// hangs up. The line owns the descriptor and closes it when destroyed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "machine/line/fd_io.h"
#include "machine/line/line.h"

namespace machine {
namespace {

class FdLine : public Line {
 public:
  explicit FdLine(int fd) : fd_(fd) {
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
  }
  ~FdLine() override { close(fd_); }

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override {
    if (!open_.load()) return 0;
    size_t got = 0;
    if (fdio::ReadSome(fd_, type_ == Type::kSocket, buf, max, timeout_ms, &got) == fdio::ReadResult::kGone) {
      open_.store(false);
    }
    return got;
  }

  bool Write(const uint8_t* buf, size_t n) override {
    if (!open_.load()) return false;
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
    dtr_ = dtr;
  }

  ModemStatus Status() override {
    bool up = open_.load();
    return ModemStatus{up, up, up, false};
  }

  int HandOverFd() override { return fd_; }
  int WaitFd() override { return fd_; }
  std::string Describe() const override { return "fd:" + std::to_string(fd_); }

 private:
  enum class Type { kSocket, kPipe, kTty };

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
  std::mutex mu_;
  bool dtr_ = false;
};

}  // namespace

std::unique_ptr<Line> MakeFdLine(int fd) { return std::make_unique<FdLine>(fd); }

}  // namespace machine
