#include "session/host_mode.h"

#include <string>

#include "console/console.h"
#include "console/text.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "mail/mail_names.h"
#include "mail/node_lock.h"
#include "mail/outgoing.h"
#include "serial/serial.h"
#include "session/link.h"
#include "session/session_end.h"
#include "session/wire.h"
#include "state/activity_log.h"
#include "state/session_state.h"

void DetectCaller() {
  WriteLine("Awaiting PV or KALEVRO signature.");
  const bool call_at_start = PortCarrier(State.ComPort);
  State.TimerStart = ClockSeconds();
  bool first_byte = true;
  do {
    if (PortReadChar(State.ComPort, State.RxChar)) {
      if (first_byte && State.RxChar == WakeUpByte) SendText(HostGreeting);
      first_byte = false;
      if (State.RxChar == KalevroSignatureByte) {
        EndSession(SessionEnd::KalevroCaller);
      }
      if (State.RxChar == ProbeByte) {
        WriteLine();
        WriteLine("Caller identified as PALVO compatible.  Acknowledging.");
        LogLine("INCOMING PALVO CALL");
        SendByte(ProbeAckByte);
        return;
      }
      WriteText(std::string(1, static_cast<char>(State.RxChar)));
    } else {
      IdleWithin(State.TimerStart, 1.5);
    }
  } while (SecondsSince(State.TimerStart) <= 1.5 && PortCarrier(State.ComPort));

  if (!PortCarrier(State.ComPort)) {
    // Run by hand there is no call at all: the DOS text does not say so.
    std::string notice;
    if (!call_at_start) {
      const std::string com = "COM" + IntToText(State.ComPort);
      const std::string setting = machine::GetEnv("PALVO_" + com);
      notice = "no call is connected on " + com + " (PALVO_" + com + (setting.empty() ? " not set" : "=" + setting) +
               "): palvo /H answers a call that is already up, as palvo-answer hands one over (PALVO_" + com +
               "=fd:3); to call a node, run palvo nnn/nnn";
    }
    EndSession(SessionEnd::HumanCaller, {notice});
  }
  EndSession(SessionEnd::PossibleKalevro);
}

void HostSession() {
  // Three phases, each bounded: the wait for the caller's packet, the rest of
  // that packet with its requests, the wait for the caller's verdict.
  BeginPhase();
  State.RxChar = 0;
  while (State.RxChar != CallerIdByte) ReceiveByte();
  BeginPhase();

  const std::string address = IdentifyRemote(Identifying::kCaller);

  State.CurrentNode = 0;
  for (int i = 1; i <= State.NodeCount; ++i) {
    if (State.NodeTable[i].Address == address) {
      State.CurrentNode = static_cast<uint16_t>(i);
      break;
    }
  }
  if (State.CurrentNode == 0) EndSession(SessionEnd::CallerNotConfigured);
  FormNodeExtension();

  // The password is compared and forgotten: it is never shown or logged.
  ReceiveByte();
  std::string password = ReceiveChars(State.RxChar);
  bool password_ok = password == State.NodeTable[State.CurrentNode].Password.str();
  password.assign(password.size(), '\0');
  if (!password_ok) EndSession(SessionEnd::CallerPasswordRejected);

  State.RemoteMailK = ReceiveWord();
  ReceiveDateTime("REMOTE");
  WriteLine("Remote requests to transmit [" + IntToText(State.RemoteMailK) + "k] of mail.");

  ReceiveRemoteRequests();
  // While another session with this node is under way (we are calling it),
  // or the mark cannot be made, this one sends no mail packets, so none is
  // sent or retired twice.
  const NodeMark mark = TakeNodeLock();
  if (mark == NodeMark::kTaken) {
    ScanOutgoingMail();
  } else {
    if (mark == NodeMark::kBusy) {
      WriteLine("Another session with [" + ShownName(address) + "] is in progress; no mail is sent in this one.");
      LogLine("  NODE BUSY, NO MAIL SENT");
    } else {
      WriteLine("Busy mark for [" + ShownName(address) + "] cannot be made; no mail is sent in this one.");
      LogLine("  NODE MARK FAILED, NO MAIL SENT");
    }
    State.HaveOutgoingMail = false;
    State.OutgoingMailK = 0;
  }

  WriteLine("Sending ID packet to remote.");
  // Requested files alone count as one kilobyte of mail, so that both sides
  // run the transfer and the send list is handed to it.
  if (State.OutgoingMailK == 0 && State.FileRequestCount > 0) {
    State.HaveOutgoingMail = true;
    State.OutgoingMailK = 1;
  }
  HostId id;
  id.address = State.OwnAddress.str();
  id.mail_k = State.OutgoingMailK;
  id.when = PackedNow();
  SendPacket(HostIdPacket(id));

  BeginPhase();
  State.RxChar = 0;
  while (State.RxChar != AcceptByte && State.RxChar != RejectByte) ReceiveByte();

  if (State.RxChar == RejectByte) {
    ReceiveByte();
    const uint8_t reason = State.RxChar;
    EndSession(SessionEnd::RemoteRejectedOurId, {HostRejectionText(reason), HostRejectionLog(reason)});
  }

  WriteLine("Remote accepts ID.");
  TransferOrHangUp("Begin HS/Link transfer.  (Host).");
}
