/*
 * Drives the session's link functions over a scripted serial line: sending text and the packed
 * date and time, receiving them, waiting for clear to send, and ending the call. Each test sets
 * the line's signals or queues what the peer sends, calls one link function, and then checks the
 * bytes sent, the screen, the log and the elapsed machine time. Functions that end the session are
 * run through RunToExit, which hands back the exit code so that the test can go on to look at what
 * was left behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "console/windows.h"
#include "machine/screen/screen.h"
#include "serial/serial.h"
#include "session/link.h"
#include "state/activity_log.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

namespace {

class LinkTest : public PalvoTest {
 protected:
  void SetUp() override {
    PalvoTest::SetUp();
    OpenLog();
    line_ = AttachScriptLine(1);
  }
  machine::ScriptLine* line_ = nullptr;
};

TEST_F(LinkTest, SendTextPutsExactlyItsCharactersOnTheLine) {
  SendText("AB");
  EXPECT_EQ(line_->Sent(), "AB");
  line_->ClearSent();
  SendText("");
  EXPECT_EQ(line_->Sent(), "");
}

TEST_F(LinkTest, ClearToSendBoxWaitsForEscapeWhichStaysSticky) {
  line_->SetCts(false);
  // 2000 cells of 16 bits are one 80 by 25 text screen. The copy is taken before the box opens, so
  // the later compare shows that closing the box put back what it covered.
  uint16_t before[2000];
  std::memcpy(before, machine::screen::CellMemory(VideoBase), sizeof before);
  // The x is read and passed over; the Escape behind it ends the wait and remains in State.LastKey
  // as 27.
  machine::keyboard::PushKeys("x\x1b");
  SendText("");  // waits in the box until Escape, then goes on
  EXPECT_EQ(State.LastKey, 27);
  EXPECT_EQ(0, std::memcmp(before, machine::screen::CellMemory(VideoBase), sizeof before));
  double t0 = machine::Uptime();
  AwaitClearToSend();  // Escape is still the last key: one cycle only
  EXPECT_LT(machine::Uptime() - t0, 0.1);
  // A key other than Escape waiting at that moment makes the wait go on.
  machine::keyboard::PushKeys("y");
  line_->SetCts(false);
  clock_.Advance(0);
  int code = RunToExit([] { AwaitClearToSend(); });
  EXPECT_EQ(code, 0);  // bounded: the session ends after the limit
  EXPECT_EQ(LogEntries().back(), "MODEM NOT CLEAR TO SEND");
}

TEST_F(LinkTest, DateAndTimeGoOutPackedAndComeInUnchecked) {
  clock_.Set({1993, 6, 15, 14, 22, 7, 0});
  SendDateTime();
  std::string sent = line_->Sent();
  ASSERT_EQ(sent.size(), 4u);
  // The time word goes first, low byte first. The casts to uint8_t keep a byte above 127 from
  // being sign-extended into the high half.
  uint16_t time = static_cast<uint8_t>(sent[0]) | static_cast<uint8_t>(sent[1]) << 8;
  uint16_t date = static_cast<uint8_t>(sent[2]) | static_cast<uint8_t>(sent[3]) << 8;
  // Seconds are stored halved: 7 becomes 3, and comes back below as 06. The year is counted from
  // 1980, so 1993 is 13.
  EXPECT_EQ(time & 0x1F, 3);
  EXPECT_EQ(time >> 11, 14);
  EXPECT_EQ(date >> 9, 13);

  // Four zero bytes unpack to month 0, day 0 and year 80, and are shown and logged like a real
  // date.
  line_->PeerSends(std::string(4, '\0'));
  ReceiveDateTime("HOST");
  line_->PeerSends(sent);
  ReceiveDateTime("REMOTE");
  auto lines = ConsoleLines();
  EXPECT_EQ(lines[lines.size() - 2], "Remote system date [00-00-80] and time [00:00:00]");
  EXPECT_EQ(lines.back(), "Remote system date [06-15-93] and time [14:22:06]");
  auto log = LogEntries();
  EXPECT_EQ(log[log.size() - 2], "  HOST DATE/TIME 00-00-80  00:00:00");
  EXPECT_EQ(log.back(), "  REMOTE DATE/TIME 06-15-93  14:22:06");
}

TEST_F(LinkTest, PackingTable) {
  struct Case {
    UnpackedDateTime t;
    std::string date;
  } cases[] = {{{2005, 1, 2, 3, 4, 5}, "05"}, {{1980, 12, 31, 23, 59, 59}, "80"}};
  for (const auto& c : cases) {
    UnpackedDateTime back = UnpackDateTime(PackDateTime(c.t));
    EXPECT_EQ(back.year % 100, std::stoi(c.date));
    // An odd second is rounded down: 5 comes back as 4, and 59 as 58.
    EXPECT_EQ(back.second, c.t.second / 2 * 2);
    EXPECT_EQ(back.minute, c.t.minute);
  }
  // With every bit set, each field shows its full width: 4 bits of month give 15, 6 bits of minute
  // give 63, and 5 bits of halved seconds give 31 * 2 = 62.
  UnpackedDateTime wild = UnpackDateTime({0xFFFF, 0xFFFF});  // no range checks
  EXPECT_EQ(wild.month, 15);
  EXPECT_EQ(wild.day, 31);
  EXPECT_EQ(wild.hour, 31);
  EXPECT_EQ(wild.minute, 63);
  EXPECT_EQ(wild.second, 62);
}

TEST_F(LinkTest, DisconnectWithCarrierDownStillLeavesDtrUpAndTheScreenAsItWas) {
  line_->SetCarrier(false);
  uint16_t before[2000];
  std::memcpy(before, machine::screen::CellMemory(VideoBase), sizeof before);
  Disconnect();
  EXPECT_TRUE(line_->Dtr());
  EXPECT_EQ(0, std::memcmp(before, machine::screen::CellMemory(VideoBase), sizeof before));
}

TEST_F(LinkTest, DisconnectHangsUpAndIsBoundedWhenTheModemKeepsCarrier) {
  Disconnect();
  EXPECT_EQ(line_->dtr_drops(), 1);
  EXPECT_TRUE(line_->Dtr());
  // The first Disconnect ended the call, so carrier is raised again before trying a modem that
  // ignores the DTR drop.
  line_->SetCarrier(true);
  line_->hang_up_on_dtr = false;
  double t0 = machine::Uptime();
  Disconnect();
  EXPECT_GE(machine::Uptime() - t0, CarrierDropLimit);
  EXPECT_LT(machine::Uptime() - t0, CarrierDropLimit + 1);
  EXPECT_EQ(ConsoleLines().back(), "Modem did not drop carrier within 10 seconds.");
  EXPECT_EQ(LogEntries().back(), "  CARRIER DID NOT DROP");
}

TEST_F(LinkTest, AwaitRemoteEndIgnoresEverythingBefore255) {
  line_->PeerSends("\xfb\xfc\x01\xff");
  int code = RunToExit([] { AwaitRemoteEnd(); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ConsoleLines().back(), "Session successfully terminated by remote.");
  EXPECT_EQ(line_->dtr_drops(), 1);
}

TEST_F(LinkTest, ReceiveByteEndsOnSilenceAndOnCarrierLoss) {
  double t0 = machine::Uptime();
  int code = RunToExit([] { ReceiveByte(); });
  EXPECT_EQ(code, 0);
  EXPECT_NEAR(machine::Uptime() - t0, SilenceLimit, 0.1);
  EXPECT_EQ(ConsoleLines().back(), "No response from remote for 60 seconds.  Session ended.");
  EXPECT_EQ(LogEntries().back(), "REMOTE SILENT [TIMEOUT]");
  EXPECT_EQ(line_->dtr_drops(), 1);  // hung up: carrier was still up

  // A fresh log and an empty capture keep the first ending's messages out of the checks on the
  // second.
  OpenLog();
  machine::screen::ClearCaptured();
  line_->SetCarrier(true);
  // Z is due one second before carrier drops, so the first ReceiveByte returns it in State.RxChar
  // and the second one meets the loss, well before the silence limit.
  line_->PeerSends("Z", machine::Uptime() + 1);
  line_->DropCarrierAt(machine::Uptime() + 2);
  ReceiveByte();
  EXPECT_EQ(State.RxChar, 'Z');
  code = RunToExit([] { ReceiveByte(); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ConsoleLines().back(), "Carrier lost.  Session ended.");
  EXPECT_EQ(LogEntries().back(), "CARRIER LOST");
}

}  // namespace
