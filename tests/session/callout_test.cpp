// The caller's side against a scripted modem and host on the serial line.
#include <gtest/gtest.h>

#include <deque>

#include "machine/dos/dos.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "serial/serial.h"
#include "session/callout_mode.h"
#include "session/callout_path.h"
#include "session/wire.h"
#include "state/activity_log.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

namespace {

// A Hayes modem in front of a host, as far as the caller can tell.
struct ModemAndHost {
  // Each dial takes the first entry away. When none is left, the modem answers NO CARRIER.
  std::deque<std::string> dial_results;  // one per dial command
  std::string init_reply = "OK";
  bool echo = true;
  uint8_t probe_answer = ProbeAckByte;
  HostId host;
  std::string host_verdict;  // sent instead of the host's packet when set (e.g. reject)

  // False while bytes are modem commands, true once a CONNECT was sent and they belong to the
  // host.
  bool online = false;
  std::string command;
  // Wake-up bytes seen so far; the greeting goes out on the first of them alone.
  int wakes = 0;
  std::string caller_packet;
  bool packet_done = false;
  // What the caller sends once its packet is complete: its verdict on the host, or the end byte.
  std::string after_packet;

  // Gives the packet's full length, or 0 while too little has arrived to tell. The fields have no
  // end mark, so the length follows from the counts inside: with the password SECRET, n is 6 and
  // the request count sits at 12 + 6 + 6 = 24, which makes 25 bytes without requests.
  static size_t CallerPacketLength(const std::string& p) {
    // 248 ver ser ser addr(7) n pass(n) mail(2) when(4) k then k requests
    if (p.size() < 12) return 0;
    size_t n = static_cast<uint8_t>(p[11]);
    size_t at = 12 + n + 6;
    if (p.size() < at + 1) return 0;
    size_t k = static_cast<uint8_t>(p[at]);
    size_t pos = at + 1;
    // Each request is a length byte followed by that many characters. pos may run past the bytes
    // present while a name is still arriving, which the return statement turns into 0.
    for (size_t i = 0; i < k; ++i) {
      if (p.size() < pos + 1) return 0;
      pos += 1 + static_cast<uint8_t>(p[pos]);
    }
    return p.size() >= pos ? pos : 0;
  }

  // Called for each byte the caller sends. It moves from modem commands through wake-up, probe and
  // caller packet to the bytes after the packet, and answers at once through the line.
  void OnByte(machine::ScriptLine& line, uint8_t b) {
    if (!online) {
      // A command is gathered up to its carriage return, which is not stored but put back in the
      // echo.
      if (b != '\r') {
        command.push_back(static_cast<char>(b));
        return;
      }
      std::string reply;
      if (command.rfind("ATDT", 0) == 0) {
        // The reply comes after the echo and a RINGING line, so the caller has to pick the result
        // out of other lines. A result that begins with CONNECT, with or without a speed, switches
        // to the host's side.
        reply = dial_results.empty() ? "NO CARRIER" : dial_results.front();
        if (!dial_results.empty()) dial_results.pop_front();
        if (reply.rfind("CONNECT", 0) == 0) online = true;
        line.PeerSends((echo ? command + "\r" : "") + "\r\nRINGING\r\n\r\n" + reply + "\r\n");
      } else {
        line.PeerSends((echo ? command + "\r" : "") + "\r\n" + init_reply + "\r\n");
      }
      command.clear();
      return;
    }
    // Inside a packet the same value can turn up as data, so wake-up and probe bytes are
    // recognised only until the packet has begun.
    if (b == WakeUpByte && caller_packet.empty()) {
      if (++wakes == 1) line.PeerSends("Welcome to the board\r\n");
      return;
    }
    if (b == ProbeByte && caller_packet.empty()) {
      line.PeerSends(std::string(1, static_cast<char>(probe_answer)));
      return;
    }
    if (!packet_done && (b == CallerIdByte || !caller_packet.empty())) {
      caller_packet.push_back(static_cast<char>(b));
      // The length is 0 until it can be told, and the packet is not empty here, so equality holds
      // just when the last byte has come in.
      if (CallerPacketLength(caller_packet) == caller_packet.size()) {
        packet_done = true;
        if (!host_verdict.empty()) {
          line.PeerSends(host_verdict);
        } else {
          auto bytes = PacketBytes(HostIdPacket(host));
          line.PeerSends(std::string(bytes.begin(), bytes.end()));
        }
      }
      return;
    }
    if (packet_done) {
      after_packet.push_back(static_cast<char>(b));
      // The caller rejected us: answer with the end byte.
      if (after_packet.size() == 2 && static_cast<uint8_t>(after_packet[0]) == RejectByte)
        line.PeerSends(std::string(1, static_cast<char>(EndByte)));
    }
  }
};

class CallOutTest : public PalvoTest {
 protected:
  void SetUp() override {
    PalvoTest::SetUp();
    OpenLog();
    testkit::CallNode("555-1234");
    line_ = AttachScriptLine(1);
    // Carrier is down before the first dial; a line with carrier up would look like a connection
    // left over from before.
    line_->SetCarrier(false);
    peer_.host.address = "100/002";
    peer_.host.when = PackDateTime({1993, 6, 15, 14, 0, 0});
    line_->on_receive = [this](machine::ScriptLine& l, uint8_t b) {
      // The state is noted before OnByte changes it, so carrier is raised once, on the byte that
      // completes a successful dial.
      bool was_online = peer_.online;
      peer_.OnByte(l, b);
      if (!was_online && peer_.online) l.SetCarrier(true);
    };
  }

  std::vector<std::string> Lines() { return ConsoleLines(); }
  bool HasLine(const std::string& text) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), text) != l.end();
  }

  machine::ScriptLine* line_ = nullptr;
  ModemAndHost peer_;
};

TEST_F(CallOutTest, ModemEchoThenOkAndTheLineEndStaysBehind) {
  InitializeModem();
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ATZ");
  EXPECT_EQ(lines.back(), "OK");
  // InitializeModem is content as soon as it has read OK and does not wait for the line's end, so
  // later readers must cope with a leading CR LF.
  EXPECT_TRUE(PortCharReady(State.ComPort));  // the CR LF after OK
}

TEST_F(CallOutTest, RepliesThatAreNotOkRunOutTheirSecond) {
  // "OK " with a trailing blank fails too: the reply must match exactly and not just begin with
  // OK.
  for (const char* reply : {"ERROR", "OK ", "0"}) {
    OpenLog();
    machine::screen::ClearCaptured();
    peer_.init_reply = reply;
    double t0 = machine::Uptime();
    EXPECT_EQ(RunToExit([] { InitializeModem(); }), 0) << reply;
    // Three attempts of a second each, which the three ATZ commands below confirm.
    EXPECT_GE(machine::Uptime() - t0, 3.0) << reply;
    EXPECT_EQ(Lines().back(), "Modem failed to initialize properly.") << reply;
    EXPECT_EQ(line_->Sent(), "ATZ\rATZ\rATZ\r") << reply;
    line_->ClearSent();
  }
}

TEST_F(CallOutTest, DialLimitsAndTheirLogLines) {
  // B counts replies that are exactly BUSY, T the other failures. Dialling ends at 11 of the first
  // or 4 of the second. In the first case the fifth result, a CONNECT, is therefore not reached.
  // In the third, "BUSY ", RING and NO DIALTONE make three tries, and the empty list adds NO
  // CARRIER as the fourth.
  struct Case {
    std::deque<std::string> results;
    std::string log;
    int exit_code;
  } cases[] = {
      {{"NO CARRIER", "NO CARRIER", "NO CARRIER", "NO CARRIER", "CONNECT"}, "100/002 UNREACHABLE [B=000 T=004]", 0},
      {std::deque<std::string>(11, "BUSY"), "100/002 UNREACHABLE [B=011 T=000]", 0},
      {{"BUSY", "BUSY ", "RING", "NO DIALTONE"}, "100/002 UNREACHABLE [B=001 T=004]", 0},
  };
  for (auto& c : cases) {
    OpenLog();  // each run closes the log at its end
    // A new peer for each case, because leftover results or a peer still online would carry over.
    peer_ = ModemAndHost{};
    peer_.host.address = "100/002";
    line_->SetCarrier(false);
    peer_.dial_results = c.results;
    EXPECT_EQ(RunToExit([] { CallOutSession(); }), c.exit_code);
    EXPECT_EQ(Lines().back(), "Unable to make connection to system.");
    EXPECT_EQ(LogEntries().back(), c.log);
  }
}

TEST_F(CallOutTest, ConnectOnTheThirdAttemptAfterTwoBusy) {
  peer_.dial_results = {"BUSY", "BUSY", "CONNECT 38400"};
  // The host announces no mail and the caller has none either, so the session ends right after the
  // handshake.
  peer_.host.mail_k = 0;
  EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
  auto log = LogEntries();
  EXPECT_NE(std::find(log.begin(), log.end(), "100/002 CONNECT 38400 [B=002 T=000]"), log.end());
  EXPECT_TRUE(HasLine("Calling [100/002]  ATDT555-1234"));
  EXPECT_TRUE(HasLine("[BUSY]  Busy=2  Tries=0"));
  // The console counts the attempt that connected, Tries=1, while the log line for the same call
  // gives T=000.
  EXPECT_TRUE(HasLine("[CONNECT 38400]  Busy=2  Tries=1"));
  EXPECT_TRUE(HasLine("Welcome to the board"));
  EXPECT_EQ(Lines().back(), "Both ends have no mail to deliver.  Disconnecting.");
  EXPECT_EQ(log.back(), "DISCONNECT [NOTHING TO DO]");
  // The caller's first byte after its own packet is the verdict on the host's.
  EXPECT_EQ(static_cast<uint8_t>(peer_.after_packet[0]), AcceptByte);
}

TEST_F(CallOutTest, EscapeWhileDialingAborts) {
  peer_.dial_results = {"BUSY"};
  // 'q' is there to be ignored; only the escape after it stops the dialling.
  machine::keyboard::PushKeys("q\x1b");
  EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
  EXPECT_EQ(Lines().back(), "Program aborted by user.");
  EXPECT_EQ(LogEntries().back(), "USER ABORTED DIAL");
  // The blank is for the modem: a character received while it dials makes a Hayes modem give up
  // the call.
  EXPECT_EQ(line_->Sent().back(), ' ');
}

TEST_F(CallOutTest, CallerPacketIsExactlyTheWireForm) {
  peer_.dial_results = {"CONNECT 38400"};
  clock_.Set({1993, 6, 15, 14, 22, 7, 0});
  // A number with two different bytes shows the order on the wire: 0102h must arrive as 02h 01h.
  State.OutgoingMailK = 0x0102;
  State.HaveOutgoingMail = true;
  State.FileRequestCount = 2;
  // FileRequests is filled from index 1, and FileRequestCount gives the last one in use.
  State.FileRequests[1] = "NODELIST.ZIP";
  State.FileRequests[2] = "A.TXT";
  // With no program at this path the transfer cannot really run; the test needs only the packet
  // and the console line that announces the transfer.
  State.HsLinkPath = "/nonexistent/hslink";
  RunToExit([] { CallOutSession(); });
  const std::string& p = peer_.caller_packet;
  // F8h opens the packet, then version 2, the serial number 1993 = 07C9h with its low byte first,
  // the address, the password behind its length, and the mail size.
  std::string head = std::string("\xf8\x02\xc9\x07", 4) + "100/001" + "\x06" + "SECRET" + "\x02\x01";
  ASSERT_GE(p.size(), head.size() + 4);
  EXPECT_EQ(p.substr(0, head.size()), head);
  // The lengths stand in literals of their own because "\x05A.TXT" would read the A as a further
  // hex digit.
  std::string tail = std::string("\x02") + "\x0c" + "NODELIST.ZIP" + "\x05" + "A.TXT";
  // The four bytes after head are the packed date and time, which are left out of the comparison.
  EXPECT_EQ(p.substr(head.size() + 4), tail);
  // In numbers: 20 for head, 4 for the time, 1 for the count, 13 and 6 for the two names, 44 in
  // all.
  EXPECT_EQ(p.size(), head.size() + 4 + 1 + 1 + 12 + 1 + 5);
  EXPECT_TRUE(HasLine("Begining HS/LINK transfer.  (Terminal)."));
}

TEST_F(CallOutTest, EmptyPasswordAndNoRequests) {
  peer_.dial_results = {"CONNECT"};
  State.NodeTable[1].Password = "";
  RunToExit([] { CallOutSession(); });
  const std::string& p = peer_.caller_packet;
  // 19 bytes is the smallest packet: an empty password still sends its length byte, and no
  // requests still send the count 0.
  ASSERT_EQ(p.size(), 4u + 7 + 1 + 2 + 4 + 1);
  EXPECT_EQ(p[11], '\0');
  EXPECT_EQ(p.back(), '\0');
}

TEST_F(CallOutTest, HostNotRunningPalvo) {
  peer_.dial_results = {"CONNECT 2400"};
  // The probe is answered, but with another byte than PALVO's own, so the call ends with a message
  // of its own and not as silence.
  peer_.probe_answer = ForeignAckByte;
  EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
  auto lines = Lines();
  EXPECT_EQ(lines[lines.size() - 2], "WHOOPS!  Host system is not running PALVO!");
  EXPECT_EQ(lines.back(), "Session terminated.");
  EXPECT_EQ(LogEntries().back(), "HOST NOT USING PALVO");
}

TEST_F(CallOutTest, JudgesTheHostVersionBeforeItsAddress) {
  struct Case {
    uint8_t version;
    std::string address;
    uint8_t reason;
    std::string console, log;
  } cases[] = {
      {1, "100/009", ReasonVersion, "Host software version rejected by this end.",
       "HOST PALVO VERSION REJECTED BY THIS END"},
      {2, "100/009", ReasonNotConfigured, "Host net/node address rejected by this end.", "HOST ID REJECTED BY THIS END"},
  };
  for (const auto& c : cases) {
    OpenLog();  // each run closes the log at its end
    peer_ = ModemAndHost{};
    peer_.host.address = "100/002";
    line_->SetCarrier(false);
    peer_.dial_results = {"CONNECT 38400"};
    peer_.host.version = c.version;
    peer_.host.address = c.address;
    machine::screen::ClearCaptured();
    EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
    EXPECT_TRUE(HasLine(c.console));
    auto log = LogEntries();
    EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
    // A rejection is two bytes, the mark and the reason. The peer answers it with the end byte,
    // which brings the closing line checked next.
    EXPECT_EQ(peer_.after_packet, (std::string{char(RejectByte), char(c.reason)}));
    EXPECT_EQ(Lines().back(), "Session successfully terminated by remote.");
  }
}

TEST_F(CallOutTest, HostRejectsUsForEachReason) {
  struct Case {
    uint8_t reason;
    std::string console;
  } cases[] = {{1, "Host not configured to accept calls from your node."},
               {2, "Host rejects password."},
               {4, "Host rejects our version of PALVO."},
               {8, "Host rejects our system date."},
               {9, "Host out of disk space."},
               {7, "Rejected by host for unknown reason [#7]"}};
  for (const auto& c : cases) {
    OpenLog();  // each run closes the log at its end
    peer_ = ModemAndHost{};
    peer_.host.address = "100/002";
    line_->SetCarrier(false);
    peer_.dial_results = {"CONNECT 38400"};
    // The 41h in front belongs to no verdict; the caller has to pass over it and still find the
    // rejection behind it.
    peer_.host_verdict = std::string{char(0x41), char(RejectByte), char(c.reason)};
    machine::screen::ClearCaptured();
    EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
    EXPECT_EQ(Lines().back(), c.console);
    EXPECT_EQ(LogEntries().back(), "HOST REJECTED ID");
    // The caller confirms the host's rejection with the end byte alone and sends no verdict of its
    // own.
    EXPECT_EQ(peer_.after_packet, std::string(1, char(EndByte)));
  }
}

TEST_F(CallOutTest, HostThatNeverAnswersTheWakeUpEndsTheCall) {
  peer_.dial_results = {"CONNECT 38400"};
  // This replaces the usual handler: the modem still dials and connects, but once online the host
  // leaves everything unanswered.
  line_->on_receive = [this](machine::ScriptLine& l, uint8_t b) {
    if (!peer_.online) {
      bool was = peer_.online;
      peer_.OnByte(l, b);
      if (!was && peer_.online) l.SetCarrier(true);
    }
  };
  double t0 = machine::Uptime();
  EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
  EXPECT_LT(machine::Uptime() - t0, SilenceLimit + 5);
  EXPECT_EQ(Lines().back(), "No response from remote for 60 seconds.  Session ended.");
}

// A host that hangs up before the line has settled has turned the call away
// (an answering side with every line busy): the caller logs it and dials
// again, counted as BUSY, and the modem's NO CARRIER is not taken for the next
// dial's reply. One that hangs up while it is probed has answered: the call
// ends there.
TEST_F(CallOutTest, AHostThatHangsUpBeforeTheLineSettlesIsDialledAgain) {
  const std::string first = "100/002 CONNECT 38400 [B=000 T=000]";
  const std::string dropped = "HOST DROPPED CARRIER";
  const std::string done = "Both ends have no mail to deliver.  Disconnecting.";
  struct Case {
    const char* what;
    std::string before_drop;  // the host's bytes on the wake-up byte, then the carrier goes
    int drops;                // calls turned away so before one is answered
    bool while_probing;       // the host hangs up on the first probe instead
    std::vector<std::string> log;  // from the first CONNECT on
    std::string console;           // the last console line
  };
  const Case cases[] = {
      {"at once", "", 1, false, {first, dropped, "100/002 CONNECT 38400 [B=001 T=000]", "  HOST 100/002  PALVO-002  SN 01993"}, done},
      {"after the busy line", "BUSY\r\n", 2, false,
       {first, dropped, "100/002 CONNECT 38400 [B=001 T=000]", dropped, "100/002 CONNECT 38400 [B=002 T=000]"}, done},
      {"every time", "", 99, false,
       {first, dropped, "100/002 CONNECT 38400 [B=001 T=000]", dropped, "100/002 CONNECT 38400 [B=002 T=000]"},
       "Unable to make connection to system."},
      {"while probed", "", 1, true, {first}, "Host has dropped carrier on us."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLog();
    // Entries of earlier cases begin with the same CONNECT line, so the search below must start
    // behind them.
    const size_t earlier = LogEntries().size();  // the log is kept from case to case
    machine::screen::ClearCaptured();
    line_->SetCarrier(false);
    peer_ = ModemAndHost{};
    peer_.host.address = "100/002";
    peer_.dial_results = std::deque<std::string>(20, "CONNECT 38400");
    // Successful dials in this case. A connected call is turned away while this is at most drops:
    // with drops 1, the first call is dropped and the second answered.
    int calls = 0;
    line_->on_receive = [&](machine::ScriptLine& l, uint8_t b) {
      const bool was_online = peer_.online;
      const bool turn_away = was_online && calls <= c.drops;
      if (turn_away && b == (c.while_probing ? ProbeByte : WakeUpByte)) {
        l.PeerSends(c.before_drop);
        // Carrier and the modem's NO CARRIER arrive together a moment later, while the peer goes
        // back to taking commands at once.
        l.DropCarrierAt(machine::Uptime() + 0.05);
        l.PeerSends("\r\nNO CARRIER\r\n", machine::Uptime() + 0.05);
        peer_.online = false;
        return;
      }
      // Wake-up or probe bytes sent before the caller notices the drop would otherwise stand in
      // front of the next ATDT, and the modem would not recognise it as a dial command.
      if (!was_online && peer_.command.empty() && b != 'A') return;  // not a command: ignored
      peer_.OnByte(l, b);
      if (!was_online && peer_.online) {
        ++calls;
        l.SetCarrier(true);
      }
    };
    EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
    EXPECT_EQ(Lines().back(), c.console);
    auto all = LogEntries();
    const std::vector<std::string> log(all.begin() + static_cast<ptrdiff_t>(earlier), all.end());
    auto from = std::find(log.begin(), log.end(), first);
    ASSERT_NE(from, log.end());
    // Only as many entries as the case lists are compared, and the smaller of the two counts keeps
    // the range inside a log that turned out short.
    std::vector<std::string> got(from, from + std::min<ptrdiff_t>(log.end() - from, std::ssize(c.log)));
    EXPECT_EQ(got, c.log);
    const int drops = static_cast<int>(std::count(log.begin(), log.end(), dropped));
    // Each drop counts as BUSY, so with 99 wanted drops the limit of 11 ends the dialling. A
    // hang-up during the probe is no such drop and leads to no redial.
    EXPECT_EQ(drops, c.while_probing ? 0 : std::min(c.drops, 11));
    if (c.drops > 10) {
      EXPECT_EQ(log.back(), "100/002 UNREACHABLE [B=011 T=000]");
    }
    EXPECT_EQ(calls, c.while_probing ? 1 : std::min(c.drops + 1, 11));
  }
}

// Bytes that keep coming do not hold either phase open: each ends as
// silence once more than 60 s have passed since it began.
TEST_F(CallOutTest, SettlingAndProbingEndSixtySecondsAfterTheyBeganWhileBytesArrive) {
  constexpr double kTalkEvery = 0.2;  // seconds between the host's bytes while it settles
  for (bool probing : {false, true}) {
    SCOPED_TRACE(probing ? "probing" : "settling");
    OpenLog();
    machine::screen::ClearCaptured();
    peer_ = ModemAndHost{};
    line_->SetCarrier(false);
    peer_.dial_results = {"CONNECT 38400"};
    // Negative means that the phase has not begun; the assertion after the run catches a call that
    // did not get that far.
    double began = -1;
    line_->on_receive = [&](machine::ScriptLine& l, uint8_t b) {
      if (!peer_.online) {
        peer_.OnByte(l, b);
        if (peer_.online) l.SetCarrier(true);
      } else if (b == WakeUpByte && ++peer_.wakes == 1) {
        l.PeerSends("Welcome to the board\r\n");
      } else if (b == WakeUpByte && !probing) {  // the second one: settling begins
        began = machine::Uptime();
        // 1000 bytes at 0.2 seconds make 200 seconds of talk, well past the limit, so it is the
        // clock that ends the phase and not the script running out.
        for (int i = 0; i < 1000; ++i) l.PeerSends("x", began + i * kTalkEvery);
      } else if (b == ProbeByte && probing) {
        // Only the first probe sets the start; later ones are answered too but must not extend the
        // time.
        if (began < 0) began = machine::Uptime();
        l.PeerSends("x");  // anything but the PALVO answer
      }
    };
    EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
    ASSERT_GE(began, 0);
    double lasted = machine::Uptime() - began;
    // Both bounds matter: an end too early would cut off a slow host, one too late would mean that
    // arriving bytes had moved the limit.
    EXPECT_GT(lasted, SilenceLimit);
    EXPECT_LT(lasted, SilenceLimit + 1);
    EXPECT_EQ(Lines().back(), "No response from remote for 60 seconds.  Session ended.");
    EXPECT_EQ(LogEntries().back(), "REMOTE SILENT [TIMEOUT]");
  }
}

}  // namespace

namespace {

TEST_F(CallOutTest, NodeBusyInAnotherSessionIsNotCalled) {
  machine::dos::FileLock other;
  // The busy mark for node 100/002, held here in place of another session. The name puts the node
  // number before the dot and the net number after it.
  ASSERT_EQ(other.Acquire("C:\\MAILOUT\\BSY002.100"), 0);
  EXPECT_EQ(RunToExit([] { CallOutPath(); }), 0);
  EXPECT_EQ(Lines().back(), "Another session with [100/002] is in progress.");
  EXPECT_EQ(LogEntries().back(), "NODE BUSY [100/002]");
  // The modem may have been spoken to, but no number may be dialled.
  EXPECT_EQ(line_->Sent().find("ATDT"), std::string::npos);
}

// The busy mark belongs to a node that was found: an unknown address is
// reported as unknown even while the last table entry's mark is held.
TEST_F(CallOutTest, UnknownNodeIsNotFoundEvenWhileTheLastEntryIsBusy) {
  struct Case {
    const char* last_address;
    const char* mark;
  } cases[] = {
      {"100/003", "C:\\MAILOUT\\BSY003.100"},
      {"", "C:\\MAILOUT\\BSY."},  // an empty last entry
  };
  for (const Case& c : cases) {
    OpenLog();
    machine::screen::ClearCaptured();
    line_->SetCarrier(false);
    State.NodeCount = 2;
    State.NodeTable[2] = {c.last_address, "555-9999", "OTHER"};
    // FindNode leaves CurrentNode on the last entry when nothing matches, as FindNodeTest shows.
    // The addresses must therefore be compared before that entry's mark is tried, or this would be
    // reported as busy.
    State.CommandArg = "100/999";
    machine::dos::FileLock other;
    ASSERT_EQ(other.Acquire(c.mark), 0) << c.mark;
    EXPECT_EQ(RunToExit([] { CallOutPath(); }), 0) << c.mark;
    EXPECT_EQ(Lines().back(), "Host node [100/999] not found in config file.") << c.mark;
    EXPECT_TRUE(LogEntries().empty()) << c.mark;  // this stage writes to the console only
    EXPECT_EQ(line_->Sent().find("ATDT"), std::string::npos) << c.mark;
    // Released before the next case, which locks a mark under another name.
    other.Release();
  }
}

}  // namespace

namespace {

TEST_F(CallOutTest, StaleConnectionIsSeveredBeforeTheModemIsInitialised) {
  // Carrier is up before anything was dialled, as after a call that was not hung up.
  line_->SetCarrier(true);
  EXPECT_EQ(RunToExit([] { CallOutPath(); }), 0);
  auto lines = Lines();
  auto severed = std::find(lines.begin(), lines.end(), "The connect with the current online service is being severed.");
  auto init = std::find(lines.begin(), lines.end(), "Initializing Modem");
  ASSERT_NE(severed, lines.end());
  ASSERT_NE(init, lines.end());
  // Both lines must appear in this order: a modem that is still connected would pass ATZ on to the
  // far end as data.
  EXPECT_LT(severed, init);
  EXPECT_GE(line_->dtr_drops(), 1);
}

TEST(FindNodeTest, FirstMatchOrTheLastEntry) {
  struct Case {
    std::vector<std::string> addresses;
    std::string arg;
    int found;
  } cases[] = {
      {{"100/001", "100/002", "100/002"}, "100/002", 2},  // the first of two
      {{"100/001", "100/002", "100/003"}, "100/003", 3},  // only the last matches
      {{"100/001", "100/002"}, "100/009", 2},             // none: the last entry
      {{"100/001"}, "100/009", 1},                         // one entry: not compared
  };
  for (const auto& c : cases) {
    ResetSessionState();
    State.NodeCount = static_cast<uint8_t>(c.addresses.size());
    // The table counts from 1, the vector from 0.
    for (size_t i = 0; i < c.addresses.size(); ++i) State.NodeTable[i + 1].Address = c.addresses[i];
    State.CommandArg = c.arg;
    FindNode();
    // When nothing matches, the result is still a valid index, so a caller cannot take CurrentNode
    // alone as proof that the node was found.
    EXPECT_EQ(State.CurrentNode, c.found) << c.arg;
  }
  // Clears the made-up table again so that it does not reach tests that run afterwards.
  ResetSessionState();
}

}  // namespace

namespace {

TEST_F(CallOutTest, AHostThatKeepsTalkingInsteadOfItsVerdictIsDropped) {
  peer_.dial_results = {"CONNECT 38400"};
  // Anything that is neither an acceptance nor a rejection will do; it takes the place of the
  // host's packet.
  peer_.host_verdict = "x";
  const double gap = 2.0;  // well inside the silence limit
  line_->on_receive = [this, gap](machine::ScriptLine& l, uint8_t b) {
    bool was_online = peer_.online;
    // The flag is noted before OnByte, so the long run of bytes is scheduled once, on the byte
    // that completes the caller's packet. 300 bytes at 2 seconds last 600 seconds, far beyond the
    // limit of 120 for the handshake.
    bool was_done = peer_.packet_done;
    peer_.OnByte(l, b);
    if (!was_online && peer_.online) l.SetCarrier(true);
    if (!was_done && peer_.packet_done)
      for (int i = 1; i <= 300; ++i) l.PeerSends("x", machine::Uptime() + i * gap);
  };
  double t0 = machine::Uptime();
  EXPECT_EQ(RunToExit([] { CallOutSession(); }), 0);
  // The silence limit alone would not end this call, since each gap is short; the limit on the
  // whole phase has to.
  EXPECT_LE(machine::Uptime() - t0, PhaseLimit + SilenceLimit);  // the wake-up and probe take seconds
  EXPECT_EQ(Lines().back(), "Handshake not completed by remote within 120 seconds.  Session ended.");
  EXPECT_EQ(LogEntries().back(), "HANDSHAKE TIMEOUT");
  EXPECT_EQ(peer_.after_packet, "");  // no verdict of ours either
  EXPECT_EQ(line_->dtr_drops(), 1);   // hung up
}

}  // namespace
