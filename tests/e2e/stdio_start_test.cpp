// The answering side started as inetd or a systemd socket with Accept=yes
// starts it: the call on standard input and output, nothing else greeting the
// caller. A PALVO caller exchanges mail with palvo-answer --stdio and with
// palvo /H on PALVO_COM1=stdio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "two_nodes.h"

namespace {

// A listening socket on a free loopback port: the socket unit's part.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct StdioStart {
  const char* name;
  bool through_answerer;  // palvo-answer --stdio running the sample script, or palvo /H itself
};

class SocketActivated : public TwoNodes, public ::testing::WithParamInterface<StdioStart> {};

TEST_P(SocketActivated, PalvoCallerExchangesMail) {
  const StdioStart& start = GetParam();
  Write(Caller("MAILOUT/G0001002.100"), std::string(3000, 'u'));
  Write(Host("MAILOUT/G0004001.100"), std::string(2000, 'v'));
  int port = 0;
  int listener = Listen(&port);
  ASSERT_GE(listener, 0);
  WritePhoneBook(port);

  const std::string log = root_ + "/answer.log";
  std::vector<std::string> argv;
  ProcessOptions o;
  o.cwd = root_;
  o.env = {"PALVO_DRIVE_C=" + Host(""), "PATH=" + bin_ + ":/usr/bin:/bin", "PALVO_BIN=" + bin_};
  if (start.through_answerer) {
    argv = {bin_ + "/palvo-answer", "--stdio", "--lines", "2", "--home", Host("MAILER"), "--kvpath", "C:\\MAILER",
            "--script", std::string(PALVO_SOURCE_DIR) + "/examples/answer.sh", "--log", log};
  } else {
    argv = {bin_ + "/palvo", "/H"};
    o.env.push_back("PALVO_COM1=stdio");
    o.env.push_back("KVPATH=C:\\MAILER");
  }
  std::unique_ptr<BackgroundProcess> host;
  std::thread accepter([&] {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;  // no call came: the listener was shut down
    o.call_fd = conn;
    host = std::make_unique<BackgroundProcess>(argv, o);
    close(conn);
  });
  ProcessResult caller = CallHost();
  shutdown(listener, SHUT_RDWR);  // a caller that never dialled must not leave the accept waiting
  accepter.join();
  close(listener);
  ASSERT_TRUE(host);
  int host_code = -1;
  ASSERT_TRUE(host->Wait(60, &host_code)) << host->Output();
  std::string console = host->Output();  // standard error only

  EXPECT_EQ(caller.exit_code, 2) << caller.output;
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), std::string(3000, 'u'));
  EXPECT_EQ(Read(Caller("MAILIN/G0004001.100")), std::string(2000, 'v'));
  // The host's console never reached the caller.
  EXPECT_FALSE(Has(caller.output, "Awaiting PV or KALEVRO signature.")) << caller.output;
  if (start.through_answerer) {
    EXPECT_EQ(host_code, 0) << console;
    EXPECT_EQ(console, "") << "with --log every line goes to the log";
    std::vector<std::string> lines = SplitLines(Read(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Has(Read(log), "] answer.sh: palvo /H ended with errorlevel 2")) << Read(log);
    EXPECT_TRUE(Has(Read(log), "palvo-answer: line 1: call from 127.0.0.1:")) << Read(log);
    for (const std::string& line : lines)  // "YYYY-MM-DD HH:MM:SS " first
      EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[13] == ':' && line[19] == ' ') << line;
  } else {
    EXPECT_EQ(host_code, 2) << console;
    EXPECT_TRUE(Has(console, "Awaiting PV or KALEVRO signature.")) << console;
    EXPECT_TRUE(Has(console, "Mail really was uploaded from remote system.  Exit Errorlevel 2.")) << console;
  }
}

INSTANTIATE_TEST_SUITE_P(Stdio, SocketActivated,
                         ::testing::Values(StdioStart{"Answerer", true}, StdioStart{"PalvoHost", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
