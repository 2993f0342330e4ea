#include "session/callout_mode.h"

#include <string>

#include "console/console.h"
#include "console/text.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "serial/serial.h"
#include "session/link.h"
#include "session/session_end.h"
#include "session/wire.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace {

std::string DialString;
uint16_t BusyCount = 0;

const NodeEntry& Called() { return State.NodeTable[State.CurrentNode]; }

std::string Counts() {
  return "[B=" + ZeroPad(IntToText(BusyCount), 3) + " T=" + ZeroPad(IntToText(State.TryCount), 3) + "]";
}

// Reads waiting keys: Escape aborts, other keys are dropped.
void CheckKeys() {
  while (machine::keyboard::KeyPressed())
    if (machine::keyboard::ReadKey() == 27) EndSession(SessionEnd::UserAbortedDial);
}

// Gathers the modem's reply to the dial command: its echo and "RINGING"
// lines are dropped; the first other complete line is the reply.
std::string GatherReply() {
  SecondsOfDay start = ClockSeconds();
  while (true) {
    CheckKeys();
    const ModemLineStep step = PortReadModemLine(State.ComPort, State.WorkLine, State.RxChar);
    if (step == ModemLineStep::kLineEnded && !State.WorkLine.empty()) {
      if (!(State.WorkLine == DialString || State.WorkLine == "RINGING")) return State.WorkLine.str();
      State.WorkLine = "";
    }
    if (step != ModemLineStep::kNoByte) continue;
    if (SecondsSince(start) > DialReplyLimit) return "NO RESPONSE";
    IdleWithin(start, DialReplyLimit);
  }
}

// The pause between attempts.
void PauseBeforeNextAttempt() {
  State.TimerStart = ClockSeconds();
  while (SecondsSince(State.TimerStart) <= 1.0) IdleWithin(State.TimerStart, 1.0);
}

// Dials within the busy and try limits until the modem reports CONNECT.
void Dial() {
  while (true) {
    State.WorkLine = "";
    if (State.TryCount > 3 || BusyCount > 10) {
      EndSession(SessionEnd::Unreachable, {Called().Address.str(), Counts()});
    }
    WriteLine();
    CheckKeys();
    WriteLine("Calling [" + State.CommandArg + "]  " + DialString);
    SendText(DialString + "\r");
    std::string reply = GatherReply();
    WriteText("[" + reply + "]  ");
    if (reply == "BUSY") {
      ++BusyCount;
    } else {
      ++State.TryCount;
    }
    WriteLine("Busy=" + IntToText(BusyCount) + "  Tries=" + IntToText(State.TryCount));
    if (reply.compare(0, 7, "CONNECT") == 0) {
      --State.TryCount;
      LogLine(Called().Address + " " + reply + " " + Counts());
      return;
    }
    PauseBeforeNextAttempt();
  }
}

void TellHostDroppedCarrier() { WriteLine(EndConsoleText(SessionEnd::HostDroppedCarrier)); }

// False when the carrier goes before the line has settled: the far end took
// the call only to turn it away (an answering side with every line busy may
// do so right after its modem said CONNECT).
bool WakeAndSettle() {
  WriteLine("Waiting for host to wake up.");
  SendByte(WakeUpByte);
  SecondsOfDay start = ClockSeconds();
  while (!PortCharReady(State.ComPort)) {
    if (!PortCarrier(State.ComPort)) {
      TellHostDroppedCarrier();
      return false;
    }
    if (SecondsSince(start) > SilenceLimit) EndSession(SessionEnd::Silence);
    IdleWithin(start, SilenceLimit);
  }
  SendByte(WakeUpByte);

  WriteLine("Waiting for line to settle.");
  State.TimerStart = ClockSeconds();
  start = State.TimerStart;
  do {
    if (PortReadChar(State.ComPort, State.RxChar)) {
      State.TimerStart = ClockSeconds();
      WriteText(std::string(1, static_cast<char>(State.RxChar)));
      continue;
    }
    if (!PortCarrier(State.ComPort)) {
      WriteLine();
      TellHostDroppedCarrier();
      return false;
    }
    // A host that never stops talking does not hold the call for ever.
    if (SecondsSince(start) > SilenceLimit) {
      WriteLine();
      EndSession(SessionEnd::Silence);
    }
    IdleWithin(State.TimerStart, 0.5);
  } while (SecondsSince(State.TimerStart) <= 0.5);
  WriteLine();

  WriteLine("Identifying self as crash call.");
  State.WorkLine = CrashCallText();
  SendText(State.WorkLine);
  return true;
}

// Nothing has been said on a call turned away before the line settled, so
// it counts as a BUSY reply and the number is dialled again after the usual
// pause; the modem's own report of the lost carrier is left behind.
void DialAgainAfterDrop() {
  LogLine("HOST DROPPED CARRIER");
  ++BusyCount;
  PauseBeforeNextAttempt();
  while (PortReadChar(State.ComPort, State.RxChar)) {
  }
  Dial();
}

void Probe() {
  WriteLine("Awaiting PALVO response from host.");
  State.RxChar = 0;
  SecondsOfDay start = ClockSeconds();
  do {
    WriteText(".");
    SendByte(ProbeByte);
    State.TimerStart = ClockSeconds();
    while (!PortCharReady(State.ComPort) && SecondsSince(State.TimerStart) <= 0.1) IdleWithin(State.TimerStart, 0.1);
    if (!PortCarrier(State.ComPort)) {
      WriteLine();
      EndSession(SessionEnd::HostDroppedCarrier);
    }
    if (PortReadChar(State.ComPort, State.RxChar) && State.RxChar == ForeignAckByte) {
      WriteLine();
      EndSession(SessionEnd::HostNotPalvo);
    }
    if (State.RxChar != ProbeAckByte && SecondsSince(start) > SilenceLimit) {
      WriteLine();
      EndSession(SessionEnd::Silence);
    }
  } while (State.RxChar != ProbeAckByte);
  WriteLine();
  WriteLine("Identifying self to PALVO host.");
}

}  // namespace

void CallOutSession() {
  DialString = Cut(State.DialPrefix.str() + Called().Phone.str(), 255);
  BusyCount = 0;
  State.TryCount = 0;
  Dial();
  while (!WakeAndSettle()) DialAgainAfterDrop();
  Probe();

  CallerId id;
  id.address = State.OwnAddress.str();
  id.password = Called().Password.str();
  id.mail_k = State.OutgoingMailK;
  id.when = PackedNow();
  for (int i = 1; i <= State.FileRequestCount && i <= 255; ++i) id.requests.push_back(State.FileRequests[i]);
  SendPacket(CallerIdPacket(id));

  // The host's verdict and its packet, bounded as one phase.
  BeginPhase();
  State.RxChar = 0;
  while (State.RxChar != AcceptByte && State.RxChar != RejectByte) ReceiveByte();

  if (State.RxChar == RejectByte) {
    StartSessionEnd(SessionEnd::HostRejectedId);
    ReceiveByte();
    EndSession(SessionEnd::HostRejectedId, {CallerRejectionText(State.RxChar)});
  }

  WriteLine("Host accepts ID.");
  const std::string address = IdentifyRemote(Identifying::kHost);
  if (address != Called().Address.str()) EndSession(SessionEnd::HostNotCalled);

  State.RemoteMailK = ReceiveWord();
  WriteLine("Host has [" + IntToText(State.RemoteMailK) + "k] of mail to deliver to us.");
  ReceiveDateTime("HOST");
  SendByte(AcceptByte);
  WriteLine("We accept host ID.");

  TransferOrHangUp("Begining HS/LINK transfer.  (Terminal).");
}
