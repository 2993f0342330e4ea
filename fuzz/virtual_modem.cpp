// The virtual modem's command interpreter fed arbitrary bytes from the UART
// side. A few byte values are actions instead of data:
//   F0..F7  time passes: (value - EF) quarter seconds on the machine clock
//   F8      DTR drops and rises again
//   F9      the far end of a call sends a line
//   FA      the far end of a call hangs up
// Every ':' is turned into ';' before the modem sees it, so no dial string
// can name a host:port of its own. The phone book is the fuzzer's: 555 rings
// a listener of this process on 127.0.0.1, 666 a port there that refuses.
// No input can make the modem connect anywhere else; a connection is checked
// to lead to that listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/fuzz_machine.h"

namespace {

struct Loopback {
  int listener = -1;
  int refuser = -1;  // bound, never listening: a connect is refused
  uint16_t listen_port = 0;
  uint16_t refuse_port = 0;
  std::string book;
};

uint16_t BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("fuzz: loopback socket");
    std::abort();
  }
  return ntohs(a.sin_port);
}

const Loopback& Net() {
  static Loopback* net = [] {
    auto* n = new Loopback;
    n->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    n->listen_port = BindLoopback(n->listener);
    listen(n->listener, 64);
    n->refuser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    n->refuse_port = BindLoopback(n->refuser);
    n->book = fuzz::HostPath("PHONE.BK");
    return n;
  }();
  return *net;
}

void WriteBook(const Loopback& n) {
  fuzz::WriteHostFile("PHONE.BK", "# the fuzzer's own numbers\n555 127.0.0.1:" + std::to_string(n.listen_port) +
                                      "\n666-0000 127.0.0.1:" + std::to_string(n.refuse_port) + "\n");
}

// Calls that reached the listener: accepted, held for the far-end actions.
void AcceptCalls(std::vector<int>* calls) {
  for (;;) {
    int fd = accept4(Net().listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    calls->push_back(fd);
  }
}

// What the modem has for the UART, all of it; a dial gets a moment to connect.
void Drain(machine::Line& modem, bool after_dial) {
  uint8_t buf[512];
  for (int round = 0; round < 256; ++round) {
    if (modem.Read(buf, sizeof buf, after_dial && round == 0 ? 5 : 0) == 0) return;
  }
}

void CheckConnection(machine::Line& modem) {
  machine::ModemStatus s = modem.Status();
  FUZZ_CHECK(s.cts);
  int fd = modem.HandOverFd();
  if (s.dcd) FUZZ_CHECK(fd >= 0);  // a call up has its connection
  if (fd < 0) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;  // just dropped
  FUZZ_CHECK(peer.ss_family == AF_INET);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
  FUZZ_CHECK(ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK);
  FUZZ_CHECK(ntohs(in->sin_port) == Net().listen_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Capped(data, size, 4096);
  fuzz::BeginRun();
  const Loopback& net = Net();
  WriteBook(net);
  std::vector<int> calls;
  {
    std::unique_ptr<machine::Line> modem = machine::MakeVirtualModem(net.book);
    modem->SetControl(true, true);
    std::string run;
    auto flush = [&] {
      if (run.empty()) return;
      bool dial = run.find_first_of("Dd") != std::string::npos;
      modem->Write(reinterpret_cast<const uint8_t*>(run.data()), run.size());
      run.clear();
      Drain(*modem, dial);
      AcceptCalls(&calls);
      CheckConnection(*modem);
    };
    for (char ch : input) {
      const uint8_t b = static_cast<uint8_t>(ch);
      if (b < 0xF0 || b > 0xFA) {
        run.push_back(ch == ':' ? ';' : ch);
        continue;
      }
      flush();
      if (b <= 0xF7) {
        fuzz::Clock().Advance((b - 0xEF) * 0.25);
      } else if (b == 0xF8) {
        modem->SetControl(false, true);
        modem->SetControl(true, true);
      } else if (b == 0xF9) {
        for (int fd : calls) (void)send(fd, "far end\r\n", 9, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        for (int fd : calls) close(fd);
        calls.clear();
      }
      Drain(*modem, false);
      CheckConnection(*modem);
    }
    flush();
  }
  AcceptCalls(&calls);
  for (int fd : calls) close(fd);
  fuzz::EndRun();
  return 0;
}
