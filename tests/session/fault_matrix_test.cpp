// The line cut, or gone silent, at every byte of the handshake, on both
// sides: each end stops within its limit with a console line, a log line
// and exit code 0 (a caller cut before its line has settled dials again
// first, as after BUSY).
#include <gtest/gtest.h>

#include <set>

#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "session/callout_mode.h"
#include "session/host_mode.h"
#include "session/link.h"
#include "session/wire.h"
#include "state/activity_log.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

namespace {

std::string Bytes(const Packet& p) {
  auto b = PacketBytes(p);
  return std::string(b.begin(), b.end());
}

class FaultMatrix : public PalvoTest {
 protected:
  void SetUp() override {
    PalvoTest::SetUp();
    State.OwnAddress = "100/002";
    State.ModemInit = "ATZ";
    State.DialPrefix = "ATDT";
    State.NodeCount = 1;
    State.NodeTable[1] = {"100/001", "555-0001", "SECRET"};
    line_ = AttachScriptLine(1);
  }

  struct Outcome {
    int code;
    double seconds;
    std::string console, log;
  };

  // Runs `body` with the far end's bytes `stream` cut after `keep` of them:
  // the carrier drops (cut) or stays up in silence.
  Outcome Run(const std::function<void()>& body, const std::string& stream, size_t keep, bool drop_carrier) {
    OpenLog();
    machine::screen::ClearCaptured();
    line_->ClearSent();
    line_->SetCarrier(true);
    line_->PeerSends(stream.substr(0, keep));
    if (drop_carrier) line_->DropCarrierAt(machine::Uptime() + 0.05);
    double t0 = machine::Uptime();
    int code = RunToExit(body);
    Outcome o{code, machine::Uptime() - t0, ConsoleLines().empty() ? "" : ConsoleLines().back(),
              LogEntries().empty() ? "" : LogEntries().back()};
    line_->DropCarrierAt(-1);
    return o;
  }

  machine::ScriptLine* line_ = nullptr;
};

TEST_F(FaultMatrix, HostSideCutOrSilentAtEveryByteOfTheCaller) {
  CallerId id;
  id.address = "100/001";
  id.password = "SECRET";
  id.requests = {"NODELIST.ZIP"};
  // Everything the caller sends until the host would go on to the transfer.
  std::string stream = std::string(1, char(ProbeByte)) + Bytes(CallerIdPacket(id));
  const std::set<std::string> ends = {"Remote has dropped carrier.", "Carrier lost.  Session ended.",
                                      "No response from remote for 60 seconds.  Session ended."};
  const std::set<std::string> logs = {"HUMAN CALLER", "CARRIER LOST", "REMOTE SILENT [TIMEOUT]"};
  for (bool cut : {true, false}) {
    for (size_t keep = 1; keep <= stream.size(); ++keep) {  // from after the probe on
      Outcome o = Run([] { DetectCaller(); HostSession(); }, stream, keep, cut);
      SCOPED_TRACE(std::string(cut ? "cut" : "silent") + " after byte " + std::to_string(keep));
      EXPECT_EQ(o.code, 0);
      EXPECT_LE(o.seconds, SilenceLimit + CarrierDropLimit + 1);
      EXPECT_TRUE(ends.count(o.console)) << o.console;
      EXPECT_TRUE(logs.count(o.log)) << o.log;
    }
  }
}

TEST_F(FaultMatrix, CallerSideCutOrSilentAtEveryByteOfTheHost) {
  testkit::CallNode("555-0002");
  HostId host;
  host.address = "100/002";
  // The modem's reply, the host's banner, its probe answer and its packet.
  std::string stream = "ATDT555-0002\r\r\nCONNECT 38400\r\n";
  size_t connected = stream.size();
  stream += "Welcome\r\n" + std::string(1, char(ProbeAckByte)) + Bytes(HostIdPacket(host));
  const std::set<std::string> ends = {"Host has dropped carrier on us.", "Carrier lost.  Session ended.",
                                      "No response from remote for 60 seconds.  Session ended."};
  for (bool cut : {true, false}) {
    for (size_t keep = connected; keep <= stream.size(); ++keep) {
      // The banner only comes after the wake-up byte, as from a real host.
      // A caller cut before its line has settled dials again: the modem
      // answers every further dial BUSY.
      int dials = 0;
      std::string command;
      line_->on_receive = [&](machine::ScriptLine& l, uint8_t b) {
        if (b == 'A' || !command.empty()) command.push_back(static_cast<char>(b));
        if (b != '\r' || command.empty()) return;
        if (command.rfind("ATDT", 0) == 0 && ++dials > 1) l.PeerSends("\r\nBUSY\r\n");
        command.clear();
      };
      Outcome o = Run([] { CallOutSession(); }, stream, keep, cut);
      SCOPED_TRACE(std::string(cut ? "cut" : "silent") + " after byte " + std::to_string(keep));
      EXPECT_EQ(o.code, 0);
      if (dials > 1) {
        EXPECT_TRUE(cut);
        EXPECT_EQ(o.console, "Unable to make connection to system.");
        EXPECT_EQ(o.log, "100/002 UNREACHABLE [B=011 T=000]");
        continue;
      }
      EXPECT_LE(o.seconds, 2 * SilenceLimit + CarrierDropLimit + 2);
      EXPECT_TRUE(ends.count(o.console)) << o.console;
      EXPECT_NE(o.log, "");
    }
  }
}

}  // namespace
