#include "proxy_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// How long the line waits for the caller's connection, in polls of kPollMs.
constexpr int kPollMs = 100;
constexpr int kAcceptPolls = 600;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  listen(fd, 1);
  return fd;
}

bool AnswerAndDialHost(int listen_fd, int host_port, const std::atomic<bool>& stop, int* caller, int* host) {
  pollfd p{listen_fd, POLLIN, 0};
  for (int i = 0; i < kAcceptPolls && !stop; ++i)
    if (poll(&p, 1, kPollMs) > 0) break;
  if (stop || !(p.revents & POLLIN)) return false;
  *caller = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  *host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(host_port);
  connect(*host, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return true;
}

void HangUpBoth(int caller, int host) {
  shutdown(caller, SHUT_RDWR);
  shutdown(host, SHUT_RDWR);
  close(caller);
  close(host);
}

ProxyLine::ProxyLine(int host_port, size_t limit, AtLimit at_limit, Counted counted)
    : host_port_(host_port), limit_(limit), at_limit_(at_limit), counted_(counted) {
  listen_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

ProxyLine::~ProxyLine() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

void ProxyLine::Run() {
  int caller = -1, host = -1;
  if (!AnswerAndDialHost(listen_, host_port_, stop_, &caller, &host)) return;
  // Below, `caller` is the end whose bytes are counted and `host` the other:
  // counting the host's bytes, the two trade places.
  if (counted_ == Counted::kHostToCaller) std::swap(caller, host);
  char buf[4096];
  while (!stop_) {
    const bool holding = carried_ >= limit_;
    // While it holds, the caller's side is watched only for its hang-up.
    pollfd fds[2] = {{caller, static_cast<short>(holding ? POLLRDHUP : POLLIN), 0}, {host, POLLIN, 0}};
    if (poll(fds, 2, kPollMs) <= 0) continue;
    if (holding && fds[0].revents) break;
    if (fds[0].revents) {
      ssize_t n = read(caller, buf, std::min(sizeof buf, limit_ - carried_));
      if (n <= 0) break;
      carried_ += static_cast<size_t>(n);
      if (send(host, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      if (carried_ >= limit_ && at_limit_ == AtLimit::kCut) break;
    }
    if (fds[1].revents) {
      ssize_t n = read(host, buf, sizeof buf);
      if (n <= 0 || send(caller, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }
  HangUpBoth(caller, host);
}
