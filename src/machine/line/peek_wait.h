// Waiting on a socket whose bytes are only looked at (MSG_PEEK). The bytes
// stay queued, so the socket stays readable and poll() would return at once.
// An edge-triggered epoll reports each arrival of new bytes once, and the end
// of the connection; an eventfd beside it lets another thread end a wait.
//
// Not a receive low-water mark (SO_RCVLOWAT): poll() ignores it on Unix
// stream sockets, and it would stay set on the socket for whoever holds the
// connection next.
#pragma once

namespace machine {

class PeekWait {
 public:
  explicit PeekWait(int socket_fd);
  ~PeekWait();
  PeekWait(const PeekWait&) = delete;
  PeekWait& operator=(const PeekWait&) = delete;

  // Blocks until bytes arrived or the connection ended since the last wait
  // (or since construction), until Wake(), or for `timeout_ms` (>= 0). May
  // return early without any of these; the caller looks again.
  void Wait(int timeout_ms);
  // Ends the current or the next Wait(); from any thread.
  void Wake();
  // The socket is no longer watched (its bytes are read normally from now
  // on); wakes a waiter.
  void Stop();

 private:
  int socket_fd_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace machine
