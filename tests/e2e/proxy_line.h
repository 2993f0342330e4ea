// A phone line between a caller's modem and the host that runs through the
// test: it counts the bytes from the caller to the host (or, when asked, from
// the host to the caller) and, once `limit` of them have gone, either cuts
// the line there or holds it (carries no more of the counted side's bytes,
// still carries the other side's) until either end hangs up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

// The two ends every such line needs: a listening socket on a free loopback
// port (returned, its port in `*port`), and once the caller's modem has
// dialled it, the caller's connection and one to the host (false when no
// call came within a minute or `stop` was set).
int ListenOnLoopback(int* port);
bool AnswerAndDialHost(int listen_fd, int host_port, const std::atomic<bool>& stop, int* caller, int* host);
// Hangs up both ends.
void HangUpBoth(int caller, int host);

class ProxyLine {
 public:
  enum class AtLimit { kCut, kHold };
  enum class Counted { kCallerToHost, kHostToCaller };
  ProxyLine(int host_port, size_t limit = SIZE_MAX, AtLimit at_limit = AtLimit::kCut,
            Counted counted = Counted::kCallerToHost);
  ~ProxyLine();
  ProxyLine(const ProxyLine&) = delete;
  ProxyLine& operator=(const ProxyLine&) = delete;

  int port() const { return port_; }
  // Bytes carried from the counted side so far.
  size_t carried() const { return carried_; }

 private:
  void Run();

  int listen_ = -1, port_ = 0, host_port_;
  size_t limit_;
  AtLimit at_limit_;
  Counted counted_;
  std::atomic<size_t> carried_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
