/*
 * Gives the tests file helpers, a TCP caller and bounded waits. A Caller's bytes collect in line_,
 * which the read and hang-up methods share, so data that arrives during a hang-up wait can still
 * be read afterwards. Failed file writes and sends are recorded as test failures here and the test
 * goes on, while Dial and the waits report through their results.
 */
#include "answer_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "machine/runtime/runtime.h"

namespace answer_test {

void WriteFile(const std::string& path, const std::string& content, bool executable) {
  if (!testkit::WriteWholeFile(path, content)) ADD_FAILURE() << "cannot write " << path;
  if (executable) chmod(path.c_str(), 0755);
}

void MakeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot make " << path << ": " << ec.message();
}

// ---- Caller --------------------------------------------------------------

bool Caller::Dial(int port, int* err) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may change errno.
    if (err) *err = errno;
    if (fd >= 0) close(fd);
    return false;
  }
  if (err) *err = 0;
  line_.Adopt(fd);
  return true;
}

int Caller::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string Caller::ReadUntil(const std::string& needle, double timeout) {
  const double deadline = machine::SteadySeconds() + timeout;
  std::string& got = line_.bytes();
  size_t at;
  while ((at = got.find(needle)) == std::string::npos) {
    if (line_.ended() || testkit::MsUntil(deadline) == 0) {
      std::string all;
      // At the end of the stream or the deadline the buffer is handed over whole, which leaves it
      // empty for the next read.
      all.swap(got);
      return all;
    }
    line_.TakeUntil(deadline);
  }
  // With "ping\npong" buffered and "\n" as the needle, this returns "ping\n" and leaves "pong".
  std::string out = got.substr(0, at + needle.size());
  got.erase(0, at + needle.size());
  return out;
}

void Caller::Send(const std::string& bytes) {
  ssize_t n = send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "send failed";
}

bool Caller::WaitForHangUp(double timeout) {
  const double deadline = machine::SteadySeconds() + timeout;
  while (!line_.ended() && testkit::MsUntil(deadline) > 0) line_.TakeUntil(deadline);
  return line_.ended();
}

bool Caller::HungUp() {
  // A deadline of now takes in what has already arrived without waiting for more.
  while (!line_.ended() && line_.TakeUntil(machine::SteadySeconds())) {
  }
  return line_.ended();
}

// Signal 0 delivers nothing and only checks the id; a process we may not signal gives EPERM and
// still counts as existing.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool WaitForFileText(const std::string& path, const std::string& text, double timeout) {
  double deadline = machine::SteadySeconds() + timeout;
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The directory is watched, not the file, because the file may not exist yet or may be moved
  // into place.
  inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  bool found = false;
  // Watching starts before the first look, so that no change is missed.
  while (!(found = testkit::ReadWholeFile(path).find(text) != std::string::npos) && testkit::MsUntil(deadline) > 0) {
    pollfd p{watch, POLLIN, 0};
    // After a timeout the loop condition reads the file once more before it looks at the clock.
    if (poll(&p, 1, testkit::MsUntil(deadline)) <= 0) continue;
    char events[4096];
    // Empties the non-blocking queue so that the next poll sleeps until a new change; the file is
    // read again after this.
    while (read(watch, events, sizeof events) > 0) {
    }
  }
  close(watch);
  return found;
}

}  // namespace answer_test
