#include "session/callout_path.h"

#include "console/console.h"
#include "console/text.h"
#include "machine/runtime/runtime.h"
#include "mail/mail_names.h"
#include "mail/node_lock.h"
#include "mail/outgoing.h"
#include "serial/serial.h"
#include "session/callout_mode.h"
#include "session/link.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace {

// "OK" counts as soon as its two letters are in and the line does not go on:
// the line end behind it, if it has come, stays in the buffer. A reply that
// goes on ("OK " and more) is not "OK".
bool SeenOk() {
  if (!(State.WorkLine == "OK")) return false;
  uint8_t next;
  return !PortPeekChar(State.ComPort, next) || next == CarriageReturn || next == LineFeed;
}

}  // namespace

void InitializeModem() {
  State.TryCount = 0;
  while (true) {
    ++State.TryCount;
    if (State.TryCount > 3) {
      EndSession(SessionEnd::ModemNotInitialized);
    }
    SendText(State.ModemInit.str() + "\r");
    State.WorkLine = "";
    State.TimerStart = ClockSeconds();
    while (true) {
      switch (PortReadModemLine(State.ComPort, State.WorkLine, State.RxChar)) {
        case ModemLineStep::kLineEnded:
          WriteLine(State.WorkLine);
          State.WorkLine = "";
          break;
        case ModemLineStep::kByteAdded:
          break;
        case ModemLineStep::kNoByte:
          IdleWithin(State.TimerStart, 1.0);
          break;
      }
      if (SeenOk()) break;
      if (SecondsSince(State.TimerStart) > 1.0) break;
    }
    if (SeenOk()) {
      WriteLine("OK");
      return;
    }
  }
}

void FindNode() {
  State.CurrentNode = 0;
  do {
    ++State.CurrentNode;
  } while (State.CurrentNode != State.NodeCount && !(State.NodeTable[State.CurrentNode].Address.str() == State.CommandArg.str()));
}

void CallOutPath() {
  if (PortCarrier(State.ComPort)) {
    WriteLine("The connect with the current online service is being severed.");
    Disconnect();
  }
  WriteLine("Initializing Modem");
  InitializeModem();
  FindNode();
  bool found = State.NodeTable[State.CurrentNode].Address.str() == State.CommandArg.str();
  WriteLine();
  FormNodeExtension();
  // Another session with this node (its call to us, or a second call out)
  // may be sending the same packets: this run leaves the node alone, and so
  // it does when the mark cannot be made. An address that is not configured
  // is not called, so it takes no mark.
  if (found) {
    const std::string address = State.NodeTable[State.CurrentNode].Address.str();
    switch (TakeNodeLock()) {
      case NodeMark::kTaken:
        break;
      case NodeMark::kBusy:
        EndSession(SessionEnd::NodeBusy, {address});
      case NodeMark::kNotMade:
        EndSession(SessionEnd::NodeMarkFailed, {address});
    }
  }
  ScanOutgoingMail();
  WriteLine();
  ScanLocalRequests();
  WriteLine();
  WriteLine("Press [ESC] while dialing or attempting to connect to abort.");
  if (found) {
    CallOutSession();
  }
  EndSession(SessionEnd::NodeNotFound, {State.CommandArg.str()});
}
