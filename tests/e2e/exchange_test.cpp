// Whole exchanges between two PALVO systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "palvo_cnf.h"
#include "two_nodes.h"

namespace {

// Byte i is seed + i * 7 + i / 251 modulo 256, so a test can rebuild the expected content from the
// same size and seed instead of keeping a copy. The i * 7 part alone repeats every 256 bytes; the
// i / 251 part shifts each repeat. With seed 'a' (97), byte 0 is 97 and byte 256 is 97 + 1792 + 1
// = 1890, which is 98 modulo 256, so a block filed 256 bytes out of place fails the comparison.
std::string Data(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A raw TCP caller that is not PALVO.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The descriptor now belongs to the caller, who must close it; on failure it is already closed
  // and -1 comes back.
  return fd;
}

// Collects bytes until `until` turns up, the peer closes, a read fails or the time is used up, and
// returns whatever came, possibly "". The search runs over all of `got`, so a piece split between
// two reads is still found.
std::string ReadFor(int fd, double seconds, const std::string& until = "") {
  std::string got;
  int left = static_cast<int>(seconds * 1000);
  while (left > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (!until.empty() && Has(got, until)) break;
    }
    // Each round costs 50 ms of the budget even when poll returned early, so `seconds` is an upper
    // bound: 10 seconds allow at most 200 rounds.
    left -= 50;
  }
  return got;
}

class Exchange : public TwoNodes {
 protected:
  void QueueMail() {
    Write(Caller("MAILOUT/G0001002.100"), Data(1500, 'a'));
    Write(Caller("MAILOUT/B0002002.100"), Data(3000, 'b'));
    // Occupies the name that G0001002.100 takes when it is retired, so the exchange has to move
    // this one on to G2001002.100 first or lose it.
    Write(Caller("MAILOUT/G1001002.100"), "an earlier generation");
    // A request list rather than a packet: the pattern matches two of the host's files and the
    // plain name a third, which leaves OTHER.DAT as the one that must not travel.
    Write(Caller("MAILOUT/R0001002.100"), "*.ZIP\r\nREADME.TXT\r\n");
    Write(Host("MAILOUT/G0005001.100"), Data(2100, 'c'));
    Write(Host("MAILOUT/FILEOUT/NODELIST.ZIP"), Data(70000, 'n'));
    Write(Host("MAILOUT/FILEOUT/NEWS.ZIP"), Data(10, 'w'));
    Write(Host("MAILOUT/FILEOUT/README.TXT"), "read me\r\n");
    Write(Host("MAILOUT/FILEOUT/OTHER.DAT"), "not asked for");
  }
};

TEST_F(Exchange, MailBothWaysThenASecondCallWithNothingToDo) {
  QueueMail();
  // One line and two calls: the host has to stay up for the second call below, and WaitHost
  // returns its output for both.
  StartHost(1, 2);
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 2) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Mail really was uploaded from remote system.  Exit Errorlevel 2.")) << caller.output;
  // The host is a separate process and may still be filing when the caller exits, so its
  // directories are looked at only after it has finished this call.
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();

  // What moved, file by file.
  EXPECT_EQ(List(Host("MAILIN")), (std::vector<std::string>{"B0002002.100", "G0001002.100"}));
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), Data(1500, 'a'));
  EXPECT_EQ(Read(Host("MAILIN/B0002002.100")), Data(3000, 'b'));
  EXPECT_EQ(List(Caller("MAILIN")), (std::vector<std::string>{"G0005001.100"}));
  EXPECT_EQ(Read(Caller("MAILIN/G0005001.100")), Data(2100, 'c'));
  EXPECT_EQ(List(Caller("MAILIN/FILEIN")), (std::vector<std::string>{"NEWS.ZIP", "NODELIST.ZIP", "README.TXT"}));
  EXPECT_EQ(Read(Caller("MAILIN/FILEIN/NODELIST.ZIP")), Data(70000, 'n'));
  // Sent packets are kept with the digit after the letter raised by one, while the request list is
  // gone once it has been served.
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"B1002002.100", "G1001002.100", "G2001002.100"}));
  EXPECT_EQ(Read(Caller("MAILOUT/G2001002.100")), "an earlier generation");
  EXPECT_EQ(List(Host("MAILOUT")), (std::vector<std::string>{"G1005001.100"}));
  // Requested files are copied, not retired, so all four remain.
  EXPECT_EQ(List(Host("MAILOUT/FILEOUT")).size(), 4u);
  EXPECT_TRUE(List(Caller("MAILWORK")).empty());
  EXPECT_TRUE(List(Host("MAILWORK")).empty());

  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  // UL and DL are seen from the side that writes the log: G0001002.100 is UL here and DL in the
  // host's log.
  for (const char* entry : {"100/002 CONNECT 38400 [B=000 T=000]", "  HOST 100/002  PALVO-002  SN 01993",
                            "  DISCONNECT", "    UL: G0001002.100", "    UL: B0002002.100", "    DL: G0005001.100",
                            "    DL: NODELIST.ZIP", "END SESSION"})
    EXPECT_TRUE(Contains(clog, entry)) << entry << "\n" << Read(Caller("MAILER/PALVO.LOG"));

  ProcessResult second = CallHost();
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(Has(second.output, "Both ends have no mail to deliver.  Disconnecting.")) << second.output;

  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out, 1), 2) << host_out;
  EXPECT_EQ(HostErrorlevel(host_out, 2), 0) << host_out;
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  for (const char* entry : {"INCOMING PALVO CALL", "  REMOTE 100/001  PALVO-002  SN 01993", "    FR: *.ZIP",
                            "    FR: README.TXT", "    DL: G0001002.100", "    UL: NODELIST.ZIP", "    UL: G0005001.100",
                            "END SESSION", "DISCONNECT [NOTHING TO DO]"})
    EXPECT_TRUE(Contains(hlog, entry)) << entry << "\n" << Read(Host("MAILER/PALVO.LOG"));
  // The second call moved nothing.
  EXPECT_EQ(List(Host("MAILIN")).size(), 2u);
  EXPECT_EQ(List(Caller("MAILIN")).size(), 1u);
}

TEST_F(Exchange, WrongPasswordIsRejectedAndNothingMoves) {
  QueueMail();
  Configure("GUESSED", "SESAME");
  StartHost();
  ProcessResult caller = CallHost();
  // Exit code 0 only says that no mail arrived, so the refusal itself has to be checked in the
  // output and the logs.
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Host rejects password.")) << caller.output;
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out), 0) << host_out;
  EXPECT_TRUE(Contains(LogEntries(Caller("MAILER/PALVO.LOG")), "HOST REJECTED ID"));
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(hlog, "INVALID PASSWORD"));
  // The refused password must not appear in the host's log or on its screen.
  EXPECT_FALSE(Has(Read(Host("MAILER/PALVO.LOG")), "GUESSED"));
  EXPECT_FALSE(Has(host_out, "GUESSED"));
  EXPECT_TRUE(List(Host("MAILIN")).empty());
  EXPECT_TRUE(List(Caller("MAILIN")).empty());
  EXPECT_TRUE(Exists(Caller("MAILOUT/G0001002.100")));
  EXPECT_TRUE(Exists(Caller("MAILOUT/R0001002.100")));  // kept for the next call
}

TEST_F(Exchange, AllLinesBusy) {
  std::string hold = root_ + "/hold.sh";
  Write(hold, "#!/bin/sh\nsleep 60\n");
  chmod(hold.c_str(), 0755);
  StartHost(1, 2, hold);  // a second call may come: the one line busy, it goes on listening
  // This raw connection takes the only line and stays open until all the dials have been counted.
  int holder = Connect(port_);
  ASSERT_GE(holder, 0);
  std::string line;
  // The dial must wait until the host reports the line as taken; otherwise PALVO could get the
  // line itself and never hear BUSY.
  bool taken = false;
  while (!taken && host_->ReadLine(&line, 5)) taken = Has(line, "line 1: call from");
  ASSERT_TRUE(taken) << host_->Output();
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  EXPECT_TRUE(Has(caller.output, "[BUSY]  Busy=11  Tries=0")) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Unable to make connection to system.")) << caller.output;
  EXPECT_TRUE(Contains(LogEntries(Caller("MAILER/PALVO.LOG")), "100/002 UNREACHABLE [B=011 T=000]"));
  // Each BUSY was the answering side's busy line, heard before CONNECT.
  EXPECT_FALSE(Has(caller.output, "CONNECT")) << caller.output;
  int turned_away = 0;
  while (host_->ReadLine(&line, 1)) turned_away += Has(line, "turned away: all lines busy");
  // Matches the caller's own count of Busy=11, so each BUSY came from a real connection to the
  // host.
  EXPECT_EQ(turned_away, 11) << host_->Output();
  close(holder);
}

TEST_F(Exchange, CallerThatIsNotPalvoIsHandedToTheOtherMailer) {
  std::string other = root_ + "/other.sh";
  // Descriptor 3 is the caller's connection as the other mailer receives it, so this text should
  // reach the raw socket.
  Write(other, "#!/bin/sh\nprintf 'OTHER MAILER HERE\\r\\n' >&3\n");
  chmod(other.c_str(), 0755);
  StartHost(1, 1, "", {"PALVO_OTHER_MAILER=" + other});
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // The caller hears nothing from the answering side before the other mailer.
  std::string got = ReadFor(fd, 10, "OTHER MAILER HERE");
  EXPECT_EQ(got, "OTHER MAILER HERE\r\n");
  close(fd);
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out), 1) << host_out;
  EXPECT_TRUE(Contains(LogEntries(Host("MAILER/PALVO.LOG")), "POSSIBLE KALEVRO CALL"));
}

TEST_F(Exchange, EscapeOnStandardInputAbortsTheDial) {
  QueueMail();
  StartHost();
  // The second argument is fed to the caller's standard input; \x1b is the Escape key.
  ProcessResult caller = CallHost("100/002", "\x1b");
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Program aborted by user.")) << caller.output;
  EXPECT_TRUE(Contains(LogEntries(Caller("MAILER/PALVO.LOG")), "USER ABORTED DIAL"));
  // Still under its first name, so the aborted dial did not retire it.
  EXPECT_TRUE(Exists(Caller("MAILOUT/G0001002.100")));
}

TEST_F(Exchange, VirtualModemThatAnswersErrorEndsTheInitialisation) {
  Write(Caller("MAILER/PALVO.CNF"),
        testkit::PalvoCnf({.modem_init = "ATQUUX", .own = "100/001", .nodes = {{"100/002", "555-0002", "X"}}}));
  // No host is started here, as the call must end before anything is dialled.
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  auto lines = SplitLines(caller.output);
  // Whole lines are counted: three attempts, each with one echo and one ERROR.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ATQUUX"), 3) << caller.output;  // the modem's echo
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR"), 3) << caller.output;
  EXPECT_EQ(lines.back(), "Modem failed to initialize properly.");
}

TEST_F(Exchange, UnknownNodeIsReportedAfterTheScans) {
  ProcessResult caller = CallHost("100/777");
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Host node [100/777] not found in config file.")) << caller.output;
}

}  // namespace
