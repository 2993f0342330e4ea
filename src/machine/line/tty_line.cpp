// A real serial port: raw 8-bit mode, speed and format from the UART's
// divisor and LCR, DTR/RTS out and DCD/CTS in through the modem-line calls.
// CLOCAL is set (carrier is watched here, not by the kernel) and HUPCL is
// cleared, so that ending the program does not drop DTR: a caller handed
// back with exit code 1 stays connected.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "machine/line/fd_io.h"
#include "machine/line/line.h"
#include "machine/line/tty_format.h"

namespace machine {
namespace {

struct Speed {
  long bps;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                             {150, B150},     {200, B200},     {300, B300},     {600, B600},
                             {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                             {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
                             {115200, B115200}};

speed_t SpeedCode(long bps) {
  // The nearest standard speed (a divisor that does not divide 115200 gives
  // an odd one).
  const Speed* best = &kSpeeds[0];
  for (const Speed& s : kSpeeds) {
    if (std::labs(s.bps - bps) < std::labs(best->bps - bps)) best = &s;
  }
  return best->code;
}

}  // namespace

long TtySpeed(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return 0;
  const speed_t code = cfgetospeed(&t);
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.bps;
  return 0;
}

void ApplyUartFormat(termios& t, long bps, uint8_t lcr) {
  speed_t code = SpeedCode(bps);
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static constexpr tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[lcr & 0x03];
  if (lcr & 0x04) t.c_cflag |= CSTOPB;
  if (lcr & 0x08) {
    t.c_cflag |= PARENB;
    if (!(lcr & 0x10)) t.c_cflag |= PARODD;  // LCR bit 4 set: even parity
    if (lcr & 0x20) t.c_cflag |= CMSPAR;     // stick parity: mark or space
  }
}

namespace {

bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

class TtyLine : public Line {
 public:
  TtyLine(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
  ~TtyLine() override { close(fd_); }

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override {
    if (!open_.load()) return 0;
    size_t got = 0;
    // EIO: the device went away (or a pty's other side closed).
    if (fdio::ReadSome(fd_, false, buf, max, timeout_ms, &got) == fdio::ReadResult::kGone) open_.store(false);
    return got;
  }

  bool Write(const uint8_t* buf, size_t n) override {
    if (!open_.load()) return false;
    if (!fdio::WriteAll(fd_, false, buf, n, fdio::kWriteLimit)) {
      open_.store(false);
      return false;
    }
    return true;
  }

  void SetControl(bool dtr, bool rts) override {
    int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (set && ioctl(fd_, TIOCMBIS, &set) != 0 && NoModemLines(errno)) no_modem_lines_.store(true);
    if (clear && ioctl(fd_, TIOCMBIC, &clear) != 0 && NoModemLines(errno)) no_modem_lines_.store(true);
  }

  ModemStatus Status() override {
    bool up = open_.load();
    if (!no_modem_lines_.load()) {
      int bits = 0;
      if (ioctl(fd_, TIOCMGET, &bits) == 0) {
        return ModemStatus{up && (bits & TIOCM_CAR) != 0, up && (bits & TIOCM_CTS) != 0,
                           up && (bits & TIOCM_DSR) != 0, up && (bits & TIOCM_RNG) != 0};
      }
      if (NoModemLines(errno)) no_modem_lines_.store(true);
    }
    // A pty has no modem lines: carrier and CTS are up while it is open.
    return ModemStatus{up, up, up, false};
  }

  void SetFormat(long bps, uint8_t lcr) override {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    ApplyUartFormat(t, bps, lcr);
    tcsetattr(fd_, TCSANOW, &t);
  }

  int HandOverFd() override { return fd_; }
  int WaitFd() override { return fd_; }
  // A pty has no modem lines: only the hang-up of its other side ends it.
  bool StatusNeedsPolling() override { return !no_modem_lines_.load(); }
  std::string Describe() const override { return "tty:" + device_; }

 private:
  int fd_;
  std::string device_;
  std::atomic<bool> open_{true};
  std::atomic<bool> no_modem_lines_{false};
};

}  // namespace

std::unique_ptr<Line> MakeTtyLine(const std::string& device, std::string* error) {
  int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + device + ": " + strerror(errno);
    return nullptr;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    if (error) *error = device + " is not a terminal: " + strerror(errno);
    close(fd);
    return nullptr;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    if (error) *error = "cannot set up " + device + ": " + strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<TtyLine>(fd, device);
}

}  // namespace machine
