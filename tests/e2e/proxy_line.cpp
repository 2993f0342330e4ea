#include "proxy_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

ProxyLine::ProxyLine(int host_port, size_t limit, AtLimit at_limit)
    : host_port_(host_port), limit_(limit), at_limit_(at_limit) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(listen_, 1);
  thread_ = std::thread([this] { Run(); });
}

ProxyLine::~ProxyLine() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

void ProxyLine::Run() {
  pollfd p{listen_, POLLIN, 0};
  for (int i = 0; i < kAcceptPolls && !stop_; ++i)
    if (poll(&p, 1, kPollMs) > 0) break;
  if (stop_ || !(p.revents & POLLIN)) return;
  int caller = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(host_port_);
  connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
  shutdown(caller, SHUT_RDWR);
  shutdown(host, SHUT_RDWR);
  close(caller);
  close(host);
}
