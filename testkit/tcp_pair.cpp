/*
 * Makes both ends of a connection in one thread, through a short-lived listener.
 */
#include "tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

bool TcpPair(int sv[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into the
  // address that connect uses.
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  sv[1] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  // Completes against the listen backlog, before accept4 runs.
  ok = ok && sv[1] >= 0 && connect(sv[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sv[0] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (sv[0] >= 0) return true;
  if (sv[1] >= 0) close(sv[1]);
  return false;
}

}  // namespace testkit
