#include "session/session_end.h"

#include "console/console.h"
#include "console/text.h"
#include "driver/activity_log.h"
#include "driver/session_state.h"
#include "mail/recovery.h"
#include "mail/transfer_run.h"
#include "serial/serial.h"
#include "session/link.h"

void EndSession(SessionEnd why) {
  switch (why) {
    case SessionEnd::CarrierLost:
      WriteLine("Carrier lost.  Session ended.");
      LogLine("CARRIER LOST");
      break;
    case SessionEnd::Silence:
      WriteLine("No response from remote for 60 seconds.  Session ended.");
      LogLine("REMOTE SILENT [TIMEOUT]");
      break;
    case SessionEnd::PhaseTooLong:
      WriteLine("Handshake not completed by remote within " + IntToText(static_cast<int>(PhaseLimit)) +
                " seconds.  Session ended.");
      LogLine("HANDSHAKE TIMEOUT");
      break;
    case SessionEnd::NotClearToSend:
      WriteLine("Modem not clear to send for 30 seconds.  Session ended.");
      LogLine("MODEM NOT CLEAR TO SEND");
      break;
  }
  if (PortCarrier(State.ComPort)) Disconnect();
  Finish(0);
}

void TransferOrHangUp(std::string_view opening_line) {
  if (State.HaveOutgoingMail || State.RemoteMailK != 0) {
    RunTransfer(std::string(opening_line));
    Finish(0);
  }
  WriteLine("Both ends have no mail to deliver.  Disconnecting.");
  Disconnect();
  LogLine("DISCONNECT [NOTHING TO DO]");
  // The call that finds nothing to send is often the one after a run that
  // never filed what its transfer stored: the other side retired it.
  FinishAfterRecovery(RecoverStrandedFiles());
}
