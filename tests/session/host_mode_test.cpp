/*
 * Plays a caller against the host's side of a session and checks what the host sends, shows, logs
 * and returns as exit code. Run calls DetectCaller and then HostSession over a scripted line,
 * while a callback on that line answers the host according to how many bytes it has sent so far.
 * Each test sets up the caller's bytes first and runs the host afterwards. Line, log and screen
 * live on between runs in one test, so the loops reset what the previous call left behind before
 * they start the next.
 */
#include <gtest/gtest.h>

#include "machine/dos/dos.h"
#include "machine/screen/screen.h"
#include "serial/serial.h"
#include "session/host_mode.h"
#include "session/wire.h"
#include "state/activity_log.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

namespace {

// Gives a packet as a string, so that it can be joined to single control bytes or cut short before
// it is sent.
std::string Bytes(const Packet& p) {
  auto b = PacketBytes(p);
  return std::string(b.begin(), b.end());
}

// The host is 100/002 and knows one caller address, 100/001. Tests start from a caller that would
// be accepted and change only what they are about.
class HostModeTest : public PalvoTest {
 protected:
  void SetUp() override {
    PalvoTest::SetUp();
    OpenLog();
    State.OwnAddress = "100/002";
    State.NodeCount = 2;
    State.NodeTable[1] = {"100/001", "", "SECRET"};
    // A lookup that took the last match would want OTHER, and the sessions meant to be accepted
    // would end as password rejections.
    State.NodeTable[2] = {"100/001", "", "OTHER"};  // the first entry of an address counts
    line_ = AttachScriptLine(1);
  }

  // Matches the first table entry and requests no files, so with an empty outbox an accepted
  // session has nothing to transfer.
  CallerId Caller() {
    CallerId id;
    id.address = "100/001";
    id.password = "SECRET";
    id.when = PackDateTime({1993, 6, 15, 14, 0, 0});
    return id;
  }

  // The caller's side after the acknowledgement: its packet, then `verdict`
  // once the host's packet is complete.
  void CallerAnswers(const CallerId& id, std::string verdict) {
    line_->PeerSends(std::string(1, char(ProbeByte)));
    // The callback runs for each byte the host sends. It holds its own copies of id and verdict,
    // and `seen` starts empty with each installation. Index 0 is the acknowledgement and index 1
    // the first byte after it, which tells an accepting packet from a rejection.
    line_->on_receive = [this, id, verdict, seen = std::string()](machine::ScriptLine& l, uint8_t b) mutable {
      seen.push_back(static_cast<char>(b));
      if (b == ProbeAckByte && seen.size() == 1) {
        // The packet comes behind three more probes, so the host has to pass over repeated probes
        // before it reads the packet.
        l.PeerSends(std::string(3, char(ProbeByte)) + Bytes(CallerIdPacket(id)));
      } else if (seen.size() == 1 + 17 && static_cast<uint8_t>(seen[1]) == AcceptByte && !verdict.empty()) {
        // Sent at the 18th byte: one acknowledgement plus the 17 bytes of the host's packet. With
        // an empty verdict the caller stays silent here.
        l.PeerSends(verdict);
      } else if (seen.size() >= 3 && static_cast<uint8_t>(seen[1]) == RejectByte && seen.size() == 3) {
        // Sent once the rejection is complete, that is after acknowledgement, reject byte and
        // reason. It ends the host's wait for the remote's end.
        l.PeerSends("\xfb\xff");  // the caller's goodbye after a rejection
      } else if (b == EndByte) {
        line_host_sent_end_ = true;
      }
    };
  }

  // An ending reached inside DetectCaller leaves the body at once, so HostSession runs only for a
  // caller that was acknowledged.
  int Run() {
    return RunToExit([] {
      DetectCaller();
      HostSession();
    });
  }

  machine::ScriptLine* line_ = nullptr;
  bool line_host_sent_end_ = false;
};

TEST_F(HostModeTest, KalevroSignatureAfterOtherCharacters) {
  line_->PeerSends("abc\x16");
  EXPECT_EQ(Run(), 1);
  auto lines = ConsoleLines();
  ASSERT_GE(lines.size(), 3u);
  // The characters received before the signature are echoed. The empty first text of this ending
  // closes their line, so "abc" stands alone above the message.
  EXPECT_EQ(lines[lines.size() - 2], "abc");
  EXPECT_EQ(lines.back(), "Caller identified as KALEVRO compatible.  Exit Errorlevel 1.");
  EXPECT_EQ(LogEntries().back(), "INCOMING KALEVRO CALL");
  EXPECT_EQ(line_->dtr_drops(), 0);  // the caller stays connected for the batch file
}

TEST_F(HostModeTest, ListeningEndsAfterOneAndAHalfSecondsOrOnCarrierLoss) {
  // Nothing is sent and the carrier stays up, so the listening time runs out.
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(ConsoleLines().back(), "No response, possible KALEVRO call.  Exit Errorlevel 1.");
  EXPECT_EQ(LogEntries().back(), "POSSIBLE KALEVRO CALL");

  OpenLog();
  machine::screen::ClearCaptured();
  line_->PeerSends("x");
  // 0.3 seconds lies well inside the listening time, so the lost carrier ends this run and the
  // exit code is 0 instead of 1.
  line_->DropCarrierAt(machine::Uptime() + 0.3);
  EXPECT_EQ(Run(), 0);
  // This ending has no empty first text, so its message continues on the line of the echoed "x".
  EXPECT_EQ(ConsoleLines().back(), "xRemote has dropped carrier.");
  EXPECT_EQ(LogEntries().back(), "HUMAN CALLER");
}

// The greeting goes out once, and only when the wake-up is the first byte received: "\x03\x03"
// gets one greeting, "ATZ\r\x03" gets none.
TEST_F(HostModeTest, OnlyACallerOpeningWithTheWakeUpIsGreeted) {
  struct Case {
    const char* what;
    std::string caller_sends;
    std::string host_sends;  // before listening ends with errorlevel 1
  } cases[] = {
      {"PALVO caller waking the host", "\x03", "\r\nPALVO\r\n"},
      {"a second wake-up is not answered again", "\x03\x03", "\r\nPALVO\r\n"},
      {"binkp opening: nothing foreign for the other mailer", "\x80\x0b\x00SYS node 1", ""},
      {"a wake-up after other bytes", "ATZ\r\x03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLog();
    line_->ClearSent();
    line_->PeerSends(c.caller_sends);
    // No case sends a probe, so each one ends as a possible KALEVRO call. That ending does not
    // hang up, which is why the carrier is not raised again for the next case.
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(line_->Sent(), c.host_sends);
  }
}

TEST_F(HostModeTest, ProbeJustInsideTheListeningTimeIsAnswered) {
  // 1.4 and 1.6 seconds lie on either side of the 1.5-second listening time: the first probe is
  // acknowledged, the second comes too late.
  line_->PeerSends(std::string(1, char(ProbeByte)), machine::Uptime() + 1.4);
  RunToExit([] { DetectCaller(); });
  EXPECT_EQ(line_->Sent(), std::string(1, char(ProbeAckByte)));
  EXPECT_EQ(ConsoleLines().back(), "Caller identified as PALVO compatible.  Acknowledging.");

  OpenLog();
  line_->ClearSent();
  line_->PeerSends(std::string(1, char(ProbeByte)), machine::Uptime() + 1.6);
  // Exit code 1 shows that DetectCaller itself ended the program instead of returning to go on
  // with a session.
  EXPECT_EQ(RunToExit([] { DetectCaller(); }), 1);
  EXPECT_EQ(line_->Sent(), "");
}

TEST_F(HostModeTest, JudgesVersionThenAddressThenPassword) {
  struct Case {
    const char* name;
    CallerId id;
    uint8_t reason;
    std::string console, log;
  };
  CallerId old_version = Caller();
  old_version.version = 1;
  old_version.address = "999/999";  // not configured either: the version decides
  // Differs from the configured 100/001 in its last digit alone, so a match on part of the address
  // would let it through.
  CallerId near_address = Caller();
  near_address.address = "100/009";
  CallerId wrong_password = Caller();
  wrong_password.password = "GUESS";
  // An empty password must fail like a wrong one and must not count as "no password needed".
  CallerId empty_password = Caller();
  empty_password.password = "";
  Case cases[] = {
      {"version", old_version, ReasonVersion, "Version of PALVO used by remote is not acceptable.",
       "REMOTE PALVO VERSION REJECTED"},
      {"address", near_address, ReasonNotConfigured, "Remote system not found in config file.",
       "REMOTE NOT CONFIGURED FOR THIS HOST"},
      {"password", wrong_password, ReasonPassword, "Password sent by remote is not acceptable.", "INVALID PASSWORD"},
      {"empty password", empty_password, ReasonPassword, "Password sent by remote is not acceptable.",
       "INVALID PASSWORD"},
  };
  for (const Case& c : cases) {
    OpenLog();  // each run closes the log at its end
    line_->SetCarrier(true);  // a new call
    line_->ClearSent();
    machine::screen::ClearCaptured();
    // No verdict is needed, because a rejected caller never receives the host's packet. The
    // callback only answers the rejection.
    CallerAnswers(c.id, "");
    EXPECT_EQ(Run(), 0) << c.name;
    // The whole output is three bytes, so a rejected caller learns neither the host's address nor
    // its amount of mail.
    EXPECT_EQ(line_->Sent(), (std::string{char(ProbeAckByte), char(RejectByte), char(c.reason)})) << c.name;
    auto lines = ConsoleLines();
    // The goodbye from the caller is reported last, so the reason for the rejection has to be
    // looked for among the earlier lines.
    EXPECT_EQ(lines.back(), "Session successfully terminated by remote.") << c.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.console), lines.end()) << c.name;
    auto log = LogEntries();
    EXPECT_EQ(log.back(), c.log) << c.name;
  }
  // No received password is ever shown or logged.
  EXPECT_EQ(machine::screen::Captured().find("GUESS"), std::string::npos);
  EXPECT_EQ(ReadFile("MAILER/PALVO.LOG").find("GUESS"), std::string::npos);
}

// The caller accepts the acknowledgement, reads the host's packet and then refuses. Reasons 1 and
// 4 have their own console text and a second log line; 2 and 5 are shown by number and logged
// once. For reason 1 both log lines read the same.
TEST_F(HostModeTest, CallerRejectsTheHostForEachReason) {
  struct Case {
    uint8_t reason;
    std::string console;
    std::vector<std::string> log;
  } cases[] = {
      {1, "Remote rejects our net/node address.", {"REMOTE REJECTS OUR ID", "REMOTE REJECTS OUR ID"}},
      {2, "Rejected by remote for unknown reason [#2]", {"REMOTE REJECTS OUR ID"}},
      {4, "Remote rejects our version of PALVO.", {"REMOTE REJECTS OUR ID", "REMOTE REJECTS OUR VERSION"}},
      {5, "Rejected by remote for unknown reason [#5]", {"REMOTE REJECTS OUR ID"}},
  };
  for (const Case& c : cases) {
    OpenLog();  // each run closes the log at its end
    line_->SetCarrier(true);  // a new call
    line_->ClearSent();
    machine::screen::ClearCaptured();
    // Entries of earlier rounds stay in the log. The count taken here shows later that this run
    // added something, since the same words may already stand there from the round before.
    size_t log_before = LogEntries().size();
    CallerAnswers(Caller(), std::string{char(RejectByte), char(c.reason)});
    EXPECT_EQ(Run(), 0);
    auto lines = ConsoleLines();
    EXPECT_EQ(lines.back(), c.console);
    auto log = LogEntries();
    // Takes as many entries from the end as the case expects, two for reason 4 and one for reason
    // 5. The cast keeps the iterator arithmetic signed.
    std::vector<std::string> tail(log.end() - static_cast<long>(c.log.size()), log.end());
    EXPECT_EQ(tail, c.log) << int(c.reason);
    EXPECT_GT(log.size(), log_before);
    // The host closes with its end byte even though it was the caller that refused.
    EXPECT_EQ(static_cast<uint8_t>(line_->Sent().back()), EndByte);
  }
}

TEST_F(HostModeTest, AcceptedWithNothingToDo) {
  CallerAnswers(Caller(), std::string(1, char(AcceptByte)));
  EXPECT_EQ(Run(), 0);
  std::string sent = line_->Sent();
  // Exactly the acknowledgement and one packet: with nothing to deliver on either side, the host
  // sends no more after the caller accepts.
  ASSERT_EQ(sent.size(), 1u + 17u);
  // Accept byte, version 2, then the serial number with its low byte first: C9 07 is 0x07C9, or
  // 1993. The address follows at offset 5 and the amount of mail at offset 12.
  EXPECT_EQ(sent.substr(1, 4), std::string("\xfb\x02\xc9\x07", 4));
  EXPECT_EQ(sent.substr(5, 7), "100/002");
  // The explicit length is needed, as a plain "\0\0" would make an empty string.
  EXPECT_EQ(sent.substr(12, 2), std::string("\0\0", 2));
  auto lines = ConsoleLines();
  EXPECT_EQ(lines.back(), "Both ends have no mail to deliver.  Disconnecting.");
  auto log = LogEntries();
  EXPECT_EQ(log.back(), "DISCONNECT [NOTHING TO DO]");
  EXPECT_NE(std::find(log.begin(), log.end(), "  REMOTE 100/001  PALVO-002  SN 01993"), log.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Remote system identified as [100/001] running [PALVO-002] SN [01993]"),
            lines.end());
}

TEST_F(HostModeTest, RequestedFilesAloneAnnounceOneKilobyteAndRunTheTransfer) {
  // The two files hold three bytes each. Six bytes must round up to one kilobyte, because an
  // amount of zero would look like nothing to send.
  WriteFile("MAILOUT/FILEOUT/NODELIST.ZIP", "zip");
  WriteFile("MAILOUT/FILEOUT/README.TXT", "txt");
  CallerId id = Caller();
  id.requests = {"*.*"};
  CallerAnswers(id, std::string(1, char(AcceptByte)));
  // No such program exists, so the session gets as far as starting the transfer and the test needs
  // no real one.
  State.HsLinkPath = "/nonexistent/hslink";
  EXPECT_EQ(Run(), 0);
  std::string sent = line_->Sent();
  ASSERT_GE(sent.size(), 1u + 17u);
  // One kilobyte with the low byte first, at the same offset that holds zero when there is no
  // mail.
  EXPECT_EQ(sent.substr(12, 2), std::string("\x01\0", 2));
  auto lines = ConsoleLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Begin HS/Link transfer.  (Host)."), lines.end());
  // A program that cannot be started is a transfer that did not start.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HS/Link transfer did not start.  No files transfered."), lines.end());
  EXPECT_EQ(lines.back(), "No mail was uploaded from remote.");
}

}  // namespace

namespace {

TEST_F(HostModeTest, SendsNoMailWhileAnotherSessionWithTheNodeRuns) {
  // 3000 bytes of waiting mail would be announced as more than zero if the busy mark were not
  // respected.
  WriteFile("MAILOUT/G0001001.100", std::string(3000, 'g'));
  State.MailDrive = "C:";
  State.NodeExtension = "001.100";
  machine::dos::FileLock other;
  // Stands for the other session: the mark is named BSY plus the node extension set above, and 0
  // means it was obtained. It has to stay held until Run is over.
  ASSERT_EQ(other.Acquire("C:\\MAILOUT\\BSY001.100"), 0);
  CallerAnswers(Caller(), std::string(1, char(AcceptByte)));
  EXPECT_EQ(Run(), 0);
  std::string sent = line_->Sent();
  ASSERT_GE(sent.size(), 1u + 17u);
  EXPECT_EQ(sent.substr(12, 2), std::string("\0\0", 2));  // announces no mail
  EXPECT_EQ(ConsoleLines().back(), "Both ends have no mail to deliver.  Disconnecting.");
  auto log = LogEntries();
  EXPECT_NE(std::find(log.begin(), log.end(), "  NODE BUSY, NO MAIL SENT"), log.end());
  // Mail that was held back must remain in the outbox for a later session.
  EXPECT_TRUE(Exists("MAILOUT/G0001001.100"));
}

}  // namespace

namespace {

TEST_F(HostModeTest, AnAddressFromTheLineCannotForgeLogLines) {
  CallerId id = Caller();
  // Seven characters fill the address field exactly, so the whole text travels to the host, line
  // break included.
  id.address = "1\r\nEVIL";  // seven characters with a line break
  CallerAnswers(id, "");
  EXPECT_EQ(Run(), 0);
  auto log = LogEntries();
  // CR and LF each become a question mark, which keeps the length and the entry on one line. The
  // entry is written although this address is not configured and the caller is rejected.
  EXPECT_NE(std::find(log.begin(), log.end(), "  REMOTE 1??EVIL  PALVO-002  SN 01993"), log.end());
  // This is the entry that would appear if the line break reached the log unchanged.
  EXPECT_EQ(std::find(log.begin(), log.end(), "EVIL  PALVO-002  SN 01993"), log.end());
}

}  // namespace

namespace {

// A caller that keeps talking but never finishes a phase: after `prefix` it
// sends one byte every two seconds, so the silence limit never runs out.
TEST_F(HostModeTest, ACallerThatKeepsTalkingIsDroppedAtTheEndOfEachPhase) {
  std::string packet = Bytes(CallerIdPacket(Caller()));
  // Cutting the packet after these 11 bytes puts the added \xff where the password's length
  // belongs. At one byte every two seconds, 255 characters would take 510 seconds, so the phase
  // limit of 120 must end the wait.
  const size_t before_password = 1 + 1 + 2 + 7;  // start byte, version, serial, address
  struct Case {
    const char* phase;
    std::string prefix;       // sent after the acknowledgement
    bool after_host_packet;   // the dribble starts once the host's packet is out
  } cases[] = {
      {"waiting for the packet", "", false},
      {"reading the packet", packet.substr(0, before_password) + "\xff", false},  // a 255-byte password
      {"waiting for the verdict", packet, true},
  };
  const double dribble_gap = 2.0;
  const int dribble_bytes = 300;  // ten minutes of bytes, far past the limit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    OpenLog();
    line_->SetCarrier(true);
    line_->ClearSent();
    machine::screen::ClearCaptured();
    line_->PeerSends(std::string(1, char(ProbeByte)));
    // Counts the host's bytes from zero for each case. The case itself is held by reference, which
    // is fine because the array outlives the run.
    line_->on_receive = [&c, seen = size_t(0), dribble_gap, dribble_bytes](machine::ScriptLine& l,
                                                                          uint8_t) mutable {
      ++seen;
      bool start = c.after_host_packet ? seen == 1 + 17 : seen == 1;
      if (seen == 1) l.PeerSends(c.prefix);
      if (!start) return;
      // All bytes are queued at once with due times 2, 4, 6 and so on up to 600 seconds from now,
      // so the host sees a steady trickle.
      for (int i = 1; i <= dribble_bytes; ++i) l.PeerSends("x", machine::Uptime() + i * dribble_gap);
    };
    int drops_before = line_->dtr_drops();
    double t0 = machine::Uptime();
    EXPECT_EQ(Run(), 0);
    double took = machine::Uptime() - t0;
    // Ending no earlier than the phase limit shows that the silence limit did not cut in. The
    // upper bound leaves room for the gap before one more byte and for the carrier to drop.
    EXPECT_GE(took, PhaseLimit);
    EXPECT_LE(took, PhaseLimit + dribble_gap + CarrierDropLimit);
    EXPECT_EQ(ConsoleLines().back(), "Handshake not completed by remote within 120 seconds.  Session ended.");
    EXPECT_EQ(LogEntries().back(), "HANDSHAKE TIMEOUT");
    EXPECT_GT(line_->dtr_drops(), drops_before);  // hung up
    // The timeout sends nothing of its own: the line carries the acknowledgement and, in the last
    // case, the host's packet.
    EXPECT_EQ(line_->Sent().size(), c.after_host_packet ? 1u + 17u : 1u);
    // The bytes still due are taken off the line before the next call.
    line_->on_receive = nullptr;
    // Moves the clock past the last due byte; otherwise the rest would arrive later, in the middle
    // of the next case.
    clock_.Advance(dribble_bytes * dribble_gap);
    // The condition does the reading, one character a time until none is left, so the body stays
    // empty.
    while (PortReadChar(State.ComPort, State.RxChar)) {
    }
  }
}

}  // namespace
