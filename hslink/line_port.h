// The line hslink transfers on: the descriptor PALVO hands over (or a hook
// gives), opened for reading and writing without waiting, and put back as it
// was found when the transfer is done.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hslink/options.h"

namespace machine {
class Line;
}

namespace hslink {

class LinePort {
 public:
  LinePort();
  ~LinePort();
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;

  // `given_fd` when it is one (a test's line), else the line PALVO_COM<port>
  // names. False with `error` set when there is no usable line.
  bool Open(const Options& opts, int given_fd, std::string* error);
  // Gives a shared descriptor its own flags back.
  void Close();

  int fd() const { return fd_; }
  // read()/writev() that never wait; a socket never raises SIGPIPE.
  ssize_t Read(uint8_t* p, size_t n) const;
  ssize_t Write(iovec* iov, size_t count) const;
  // What the kernel holds that has not gone out yet (-1: it does not say).
  // A tty and a TCP socket count bytes; a local socket counts the memory of
  // its buffers, more than the bytes they hold.
  long Queued() const;
  // Bit/s before the transfer has measured the line: HSLINK_LINE_SPEED,
  // else the serial port's own setting, else the slowest line served.
  double Speed(const Options& opts) const;

 private:
  int fd_ = -1;
  bool socket_ = false;
  unsigned long queue_request_ = 0;  // the ioctl that tells Queued()
  int saved_flags_ = -1;
  std::unique_ptr<machine::Line> owner_;  // a line the machine layer opened for us
};

}  // namespace hslink
