#include "hslink/line_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/sockios.h>

#include "machine/line/line.h"
#include "machine/line/tty_format.h"
#include "machine/runtime/runtime.h"

namespace hslink {

namespace {

constexpr double kSlowestLine = 2400;  // bit/s

}  // namespace

LinePort::LinePort() = default;
LinePort::~LinePort() = default;

bool LinePort::Open(const Options& opts, int given_fd, std::string* error) {
  if (given_fd >= 0) {
    fd_ = given_fd;
  } else {
    const std::string var = "PALVO_COM" + std::to_string(opts.port);
    const std::string text = machine::GetEnv(var);
    if (text.empty()) {
      *error = var + " is not set: no line to use";
      return false;
    }
    machine::LineSetting setting;
    std::string err;
    if (!machine::ParseLineSetting(text, &setting, &err)) {
      *error = var + " is not understood (" + err + ")";
      return false;
    }
    if (setting.kind == "fd") {
      fd_ = setting.fd;
    } else if (setting.kind == "tty") {
      owner_ = machine::MakeLine(setting, &err);
      if (owner_) fd_ = owner_->HandOverFd();
      if (fd_ < 0) {
        *error = var + " cannot be opened (" + err + ")";
        return false;
      }
    } else {
      // PALVO hands over "none" when its call had ended before the transfer.
      *error = var + " is not a connected line (" + text + "): the call ended before the transfer could start";
      return false;
    }
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = "the line's descriptor " + std::to_string(fd_) + " is not open";
    return false;
  }
  socket_ = S_ISSOCK(st.st_mode);
  // A TCP socket tells what it has not sent yet (what it sent and awaits the
  // far end's word for is the network's, not a queue ahead of the line);
  // other sockets and ttys answer TIOCOUTQ (SIOCOUTQ is the same request).
  int probe = 0;
  queue_request_ = socket_ && ioctl(fd_, SIOCOUTQNSD, &probe) == 0 ? SIOCOUTQNSD : TIOCOUTQ;
  if (!socket_) {
    // Shared with the parent: put its flags back when done.
    saved_flags_ = fcntl(fd_, F_GETFL);
    if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
  }
  return true;
}

void LinePort::Close() {
  if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_);
  saved_flags_ = -1;
}

ssize_t LinePort::Read(uint8_t* p, size_t n) const {
  return socket_ ? recv(fd_, p, n, MSG_DONTWAIT) : read(fd_, p, n);
}

ssize_t LinePort::Write(iovec* iov, size_t count) const {
  if (socket_) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    return sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return writev(fd_, iov, static_cast<int>(count));
}

long LinePort::Queued() const {
  int n = 0;
  if (ioctl(fd_, queue_request_, &n) != 0) return -1;
  return n;
}

double LinePort::Speed(const Options& opts) const {
  if (opts.line_speed > 0) return opts.line_speed;
  if (!socket_ && isatty(fd_)) {
    const long bps = machine::TtySpeed(fd_);
    if (bps > 0) return static_cast<double>(bps);
  }
  return kSlowestLine;
}

}  // namespace hslink
