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

namespace {

// How long a cut line lets the host's end take in what reached it.
constexpr int kDrainMs = 5000;

// The caller's end goes at once; the host's end reads every byte that was
// carried before the cut, then finds the line gone. (Closing it with its
// own bytes unread would reset it, and the host would lose what its socket
// still held: the cut would fall at a point that varies from run to run.)
void CutAfterCarried(int caller, int host) {
  shutdown(caller, SHUT_RDWR);
  close(caller);
  shutdown(host, SHUT_WR);
  char buf[4096];
  for (int waited = 0; waited < kDrainMs; waited += kPollMs) {
    pollfd p = {host, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    if (read(host, buf, sizeof buf) <= 0) break;
  }
  close(host);
}

}  // namespace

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
      if (carried_ >= limit_ && at_limit_ == AtLimit::kCut) {
        CutAfterCarried(caller, host);
        return;
      }
    }
    if (fds[1].revents) {
      ssize_t n = read(host, buf, sizeof buf);
      if (n <= 0 || send(caller, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }
  HangUpBoth(caller, host);
}
