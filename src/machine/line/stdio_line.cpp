// The call on standard input and output, as inetd and a systemd socket with
// Accept=yes start a program: the connection is taken off descriptors 0 and
// 1 so that nothing but the line ever reads or writes it, and the console
// goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/line/line.h"

namespace machine {
namespace {

// Above the descriptors a child is given by number.
constexpr int kFirstPrivateFd = 10;

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void PointAt(int fd, int target) {
  if (target >= 0) dup2(target, fd);
}

}  // namespace

int TakeStdioConnection(std::string* error) {
  struct stat st {};
  // A serial port on standard input is a tty: line; its raw mode is set up there.
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (error) *error = "standard input is not a connected socket (use tty:<device> for a serial port)";
    return -1;
  }
  int conn = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, kFirstPrivateFd);
  if (conn < 0) {
    if (error) *error = std::string("cannot take standard input: ") + std::strerror(errno);
    return -1;
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Standard error that is the call itself (inetd gives it 0, 1 and 2)
  // must not carry the console either.
  bool err_is_call = SameFile(STDERR_FILENO, conn);
  PointAt(STDIN_FILENO, null_fd);
  PointAt(STDOUT_FILENO, err_is_call ? null_fd : STDERR_FILENO);
  if (err_is_call) PointAt(STDERR_FILENO, null_fd);
  if (null_fd >= 0) close(null_fd);
  return conn;
}

std::unique_ptr<Line> MakeStdioLine(std::string* error) {
  const int conn = TakeStdioConnection(error);
  return conn < 0 ? nullptr : MakeFdLine(conn, true);
}

}  // namespace machine
