#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "machine/pc/pc.h"
#include "machine_setup.h"
#include "mail/transfer_command.h"
#include "mail/transfer_run.h"
#include "serial/serial.h"
#include "session/session_end.h"
#include "state/session_state.h"
#include "support/mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(TransferCommandLine, IsBuiltPieceByPieceAndSplitAtSpaces) {
  // The expected result is kept both as text and as arguments because splitting drops the spacing:
  // the double space after -p1 shows only in the text.
  struct Case {
    int port;
    const char* home;
    const char* drive;
    bool mail;
    const char* text;
    Lines args;
  };
  const Case cases[] = {
      {1, "C:\\MAILER", "C:", true, "-p1 @C:\\MAILER\\PALVO.OUT -uC:\\MAILWORK -s4096 -o -lfC:\\MAILER\\PALVO.TMP",
       {"-p1", "@C:\\MAILER\\PALVO.OUT", "-uC:\\MAILWORK", "-s4096", "-o", "-lfC:\\MAILER\\PALVO.TMP"}},
      // No outgoing mail: two spaces after -p1, and no empty argument.
      {1, "C:\\MAILER", "C:", false, "-p1  -uC:\\MAILWORK -s4096 -o -lfC:\\MAILER\\PALVO.TMP",
       {"-p1", "-uC:\\MAILWORK", "-s4096", "-o", "-lfC:\\MAILER\\PALVO.TMP"}},
      {2, "C:\\MAILER", "C:", true, "-p2 @C:\\MAILER\\PALVO.OUT -uC:\\MAILWORK -s4096 -o -lfC:\\MAILER\\PALVO.TMP",
       {"-p2", "@C:\\MAILER\\PALVO.OUT", "-uC:\\MAILWORK", "-s4096", "-o", "-lfC:\\MAILER\\PALVO.TMP"}},
      // KVPATH not set.
      {1, "", "C:", true, "-p1 @\\PALVO.OUT -uC:\\MAILWORK -s4096 -o -lf\\PALVO.TMP",
       {"-p1", "@\\PALVO.OUT", "-uC:\\MAILWORK", "-s4096", "-o", "-lf\\PALVO.TMP"}},
      {4, "D:\\BBS", "E:", false, "-p4  -uE:\\MAILWORK -s4096 -o -lfD:\\BBS\\PALVO.TMP",
       {"-p4", "-uE:\\MAILWORK", "-s4096", "-o", "-lfD:\\BBS\\PALVO.TMP"}},
  };
  for (const Case& c : cases) {
    // Resets before every case so that no field set by the previous one carries over.
    ResetSessionState();
    State.ComPort = static_cast<uint8_t>(c.port);
    State.HomeDir = c.home;
    State.MailDrive = c.drive;
    State.HaveOutgoingMail = c.mail;
    EXPECT_EQ(TransferCommandLine(), c.text);
    EXPECT_EQ(SplitCommandLine(TransferCommandLine()), c.args) << c.text;
  }
  ResetSessionState();
}

// The fixed parts take 53 characters with a one-digit port and a two-character drive, and the home
// directory appears twice, before PALVO.OUT and before PALVO.TMP. Here it is 63 long, so the line
// is 53 + 126 = 179 characters. The log argument comes last, so it is the one a cut would damage.
TEST(TransferCommandLine, IsNotCutAt126Characters) {
  ResetSessionState();
  State.ComPort = 1;
  State.MailDrive = "C:";
  State.HomeDir = std::string("C:\\") + std::string(60, 'H');
  State.HaveOutgoingMail = true;
  std::string line = TransferCommandLine();
  EXPECT_EQ(line.size(), 53u + 2 * State.HomeDir.size());
  EXPECT_EQ(SplitCommandLine(line).back(), "-lf" + State.HomeDir + "\\PALVO.TMP");
  ResetSessionState();
}

class TransferRunTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    State.HsLinkPath = std::string(PALVO_BIN_DIR) + "/fake_hslink";
    // Set before the run so that the child process inherits it.
    setenv("FAKE_HSLINK_RECORD", Host("record.txt").c_str(), 1);
    unsetenv("FAKE_HSLINK_LOG");
  }
  void TearDown() override {
    unsetenv("FAKE_HSLINK_RECORD");
    unsetenv("FAKE_HSLINK_LOG");
    if (peer_ >= 0) close(peer_);
    MailTest::TearDown();
  }
  // COM1 on one end of a socket pair, opened as start-up opens it; the test
  // keeps the other end.
  void AttachSocketLine() {
    int fds[2];
    // A failed ASSERT returns only from this helper, not from the calling test; peer_ then stays
    // -1 and TearDown has nothing to close.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    testkit::AttachLine(1, machine::MakeFdLine(fds[0]));
  }
  // What arrived at the test's end of the line so far.
  std::string PeerReceived() const {
    // MSG_DONTWAIT ends the loop once nothing is queued instead of blocking. The bytes are
    // consumed, so a second call returns only what came later.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Negative while no socket pair is attached.
  int peer_ = -1;
};

TEST_F(TransferRunTest, ChildGetsTheLineAndItsLogIsProcessed) {
  // A home directory long enough that a 126-character limit would cut the
  // log file's name.
  const std::string home_rel = "MAILER/SUBDIR01/SUBDIR02/SUBDIR03/SUBDIR04";
  MakeDir(home_rel);
  State.HomeDir = "C:\\MAILER\\SUBDIR01\\SUBDIR02\\SUBDIR03\\SUBDIR04";
  State.HaveOutgoingMail = true;
  WriteLines(home_rel + "/PALVO.TMP", {"H C:\\MAILWORK\\STALE.ZIP 1"});  // an earlier run's
  WriteFile("MAILWORK/STALE.ZIP", "stale");
  WriteFile("MAILWORK/G0005045.123", "received");
  const std::string child_line = "H C:\\MAILWORK\\G0005045.123 8 2400 cps";
  WriteFile("child-log.txt", child_line + "\r\n");
  setenv("FAKE_HSLINK_LOG", Host("child-log.txt").c_str(), 1);
  AttachSocketLine();

  // Exit level 2 reports received mail; the run without a transfer below ends with 0.
  EXPECT_EQ(RunToExit([] { TransferThenHangUp("Begin HS/Link transfer.  (Host)."); }), 2);

  Lines record = ReadLines("record.txt");
  // Six arguments and three status lines. It has to be an ASSERT because the checks below index
  // into the record.
  ASSERT_EQ(record.size(), 9u);
  EXPECT_EQ(Lines(record.begin(), record.begin() + 6),
            (Lines{"-p1", "@" + State.HomeDir.str() + "\\PALVO.OUT", "-uC:\\MAILWORK", "-s4096", "-o",
                   "-lf" + State.HomeDir.str() + "\\PALVO.TMP"}));
  // Only the prefix is compared, since the descriptor number can differ from run to run.
  EXPECT_EQ(record[6].rfind("PALVO_COM1=fd:", 0), 0u) << record[6];
  EXPECT_EQ(record[7], "line-open");
  EXPECT_EQ(record[8], "claim-written");
  EXPECT_EQ(PeerReceived(), "FAKE-HSLINK");

  Lines console = ConsoleLines();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.front(), "Begin HS/Link transfer.  (Host).");
  EXPECT_EQ(console.back(), "Mail really was uploaded from remote system.  Exit Errorlevel 2.");
  // The stale log was not read: its file is filed as one an earlier run left.
  EXPECT_EQ(LogEntries(),
            (Lines{"  DISCONNECT", "    DL: G0005045.123", child_line, "    RECOVERED: STALE.ZIP", "END SESSION"}));
  EXPECT_EQ(ReadFile("MAILIN/G0005045.123"), "received");
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/STALE.ZIP"), "stale");
  // The claim the child wrote into is gone with the run.
  EXPECT_TRUE(ListDir("MAILWORK").empty());
}

// A scripted line has no descriptor to pass on, so the record shows PALVO_COM1=none and lacks the
// line-open entry. HaveOutgoingMail is not set, which leaves five arguments without the @ one.
TEST_F(TransferRunTest, LineWithoutDescriptorStillRunsTheChildAndHangsUp) {
  WriteLines("MAILER/PALVO.TMP", {"H C:\\MAILWORK\\STALE.ZIP 1"});  // an earlier run's
  WriteFile("MAILWORK/STALE.ZIP", "stale");
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  machine::ScriptLine* line = AttachScriptLine(1);
  line->SetCarrier(true);

  EXPECT_EQ(RunToExit([] { TransferThenHangUp("Begining HS/LINK transfer.  (Terminal)."); }), 0);

  EXPECT_EQ(ReadLines("record.txt"), (Lines{"-p1", "-uC:\\MAILWORK", "-s4096", "-o", "-lfC:\\MAILER\\PALVO.TMP",
                                             "PALVO_COM1=none", "claim-written"}));
  EXPECT_FALSE(Exists("MAILER/PALVO.TMP"));
  EXPECT_GE(line->dtr_drops(), 1);  // hung up
  EXPECT_TRUE(line->Dtr());         // and DTR raised again
  Lines console = ConsoleLines();
  ASSERT_GE(console.size(), 3u);
  EXPECT_EQ(console.front(), "Begining HS/LINK transfer.  (Terminal).");
  EXPECT_EQ(Lines(console.end() - 4, console.end()),
            (Lines{"Disconnected from remote system.", "No HS/Link log file found.  No files transfered.",
                   "Recovered [STALE.ZIP] from an earlier session.", "Moving [STALE.ZIP] -> C:\\MAILIN\\FILEIN"}));
  EXPECT_EQ(LogEntries(), (Lines{"  DISCONNECT", "  NO FILE TRANSFER", "    RECOVERED: STALE.ZIP", "END SESSION"}));
  // No transfer was logged, so the outgoing file must still be there for a later session.
  EXPECT_TRUE(Exists("MAILOUT/R0001077.123"));
  EXPECT_TRUE(Exists("MAILIN/FILEIN/STALE.ZIP"));
}

}  // namespace
