/*
 * Lets one thread sleep until a peeked socket has news, while other threads can cut the sleep
 * short. One epoll set watches both the socket and an eventfd, and waking is a write to that
 * eventfd.
 */
#include "machine/line/peek_wait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace machine {

PeekWait::PeekWait(int socket_fd) : socket_fd_(socket_fd) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event on_socket{};
  // Edge-triggered for the socket only. The eventfd below stays level-triggered, so a wake sent
  // before the wait begins is still seen.
  on_socket.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  on_socket.data.fd = socket_fd_;
  epoll_event on_wake{};
  on_wake.events = EPOLLIN;
  on_wake.data.fd = wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket_fd_, &on_socket) != 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &on_wake) != 0) {
    // Out of descriptors: each wait then lasts its whole time (no spinning;
    // the look answers as late as its caller's timeout).
    if (epoll_fd_ >= 0) close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

PeekWait::~PeekWait() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void PeekWait::Wait(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  if (epoll_fd_ < 0) {
    poll(nullptr, 0, timeout_ms);
    return;
  }
  epoll_event events[2];
  int n = epoll_wait(epoll_fd_, events, 2, timeout_ms);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd != wake_fd_) continue;
    uint64_t count;
    // Reading resets the counter to zero, so several wakes end just one wait; left unread, it
    // would end every later wait at once.
    ssize_t r = read(wake_fd_, &count, sizeof count);
    (void)r;
  }
}

void PeekWait::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;
}

void PeekWait::Stop() {
  if (epoll_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket_fd_, nullptr);
  Wake();
}

}  // namespace machine
