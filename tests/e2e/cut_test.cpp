// A call whose line is cut in the middle of the transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "two_nodes.h"

namespace {

// A phone line between the caller's modem and the host that is cut once
// `cut_after` bytes have gone from the caller to the host.
class CuttingLine {
 public:
  CuttingLine(int host_port, size_t cut_after) : host_port_(host_port), cut_after_(cut_after) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingLine() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  size_t carried() const { return carried_; }

 private:
  void Run() {
    pollfd p{listen_, POLLIN, 0};
    for (int i = 0; i < 600 && !stop_; ++i)
      if (poll(&p, 1, 100) > 0) break;
    if (stop_ || !(p.revents & POLLIN)) return;
    int caller = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(host_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{caller, POLLIN, 0}, {host, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        ssize_t n = read(caller, buf, std::min(sizeof buf, cut_after_ - carried_));
        if (n <= 0) break;
        carried_ += static_cast<size_t>(n);
        if (write(host, buf, static_cast<size_t>(n)) != n) break;
        if (carried_ >= cut_after_) break;  // the cut
      }
      if (fds[1].revents) {
        ssize_t n = read(host, buf, sizeof buf);
        if (n <= 0 || write(caller, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    shutdown(caller, SHUT_RDWR);
    shutdown(host, SHUT_RDWR);
    close(caller);
    close(host);
  }

  int listen_ = -1, port_ = 0, host_port_;
  size_t cut_after_;
  std::atomic<size_t> carried_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

// Where the line is cut, counted in bytes from the caller to the host: at
// the start of the transfer, in the middle of the packet, at its half, near
// its end.
class CutCall : public TwoNodes, public ::testing::WithParamInterface<size_t> {
 protected:
  // The host's partial file in MAILWORK ("" when there is none); no other
  // file may be there.
  std::string HeldPart() {
    std::string held;
    for (const std::string& name : List(Host("MAILWORK"))) {
      EXPECT_EQ(name.rfind(".hslink-p-", 0), 0u) << name;
      held += Read(Host("MAILWORK/" + name));
    }
    return held;
  }
};

INSTANTIATE_TEST_SUITE_P(Positions, CutCall, ::testing::Values(300, 100000, 200000, 399000));

TEST_P(CutCall, NoHalfFileNothingRetiredAndTheNextCallGoesOnWhereItStopped) {
  constexpr size_t kPacket = 400000;
  Write(Caller("MAILOUT/G0001002.100"), Big(kPacket));
  StartHost(1, 2);
  {
    CuttingLine cut(port_, GetParam());
    WritePhoneBook(cut.port());
    ProcessResult first = CallHost();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_GE(cut.carried(), GetParam());
  }
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();
  // Nothing half-received where the host files mail; the packet still waits.
  EXPECT_TRUE(List(Host("MAILIN")).empty());
  EXPECT_TRUE(List(Host("MAILIN/FILEIN")).empty());
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100"}));
  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(clog, "    UL: G0001002.100 [NO CARRIER]") || Contains(clog, "    UL: G0001002.100 [ABORTED]"))
      << Read(Caller("MAILER/PALVO.LOG"));
  // What arrived is kept as the packet's partial file, and only that.
  const std::string part = HeldPart();
  const size_t held = part.size();
  EXPECT_EQ(part, Big(kPacket).substr(0, held));

  // The next call, counted on the line: the rest of the packet and the
  // session's own bytes (handshake, framing), not the part already there.
  size_t carried = 0;
  {
    CuttingLine counting(port_, SIZE_MAX);
    WritePhoneBook(counting.port());
    ProcessResult second = CallHost();
    EXPECT_EQ(second.exit_code, 0) << second.output;
    carried = counting.carried();
  }
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out, 1), 0) << host_out;
  EXPECT_EQ(HostErrorlevel(host_out, 2), 2) << host_out;
  EXPECT_EQ(List(Host("MAILIN")), (std::vector<std::string>{"G0001002.100"}));
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), Big(kPacket));
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G1001002.100"}));
  EXPECT_TRUE(List(Host("MAILWORK")).empty());
  EXPECT_LT(carried, (kPacket - held) * 103 / 100 + 4096) << "held " << held;
  if (GetParam() == kPacket / 2) {
    EXPECT_LE(carried, kPacket * 6 / 10) << "held " << held;
  }
}

}  // namespace
