#include "session/session_end.h"

#include "console/console.h"
#include "mail/filing.h"
#include "mail/recovery.h"
#include "mail/transfer_log.h"
#include "mail/transfer_run.h"
#include "session/link.h"
#include "state/activity_log.h"
#include "state/session_state.h"

void TransferThenHangUp(std::string_view opening_line) {
  RunTransfer(opening_line);
  Disconnect();
  LogLine("  DISCONNECT");
  ProcessTransferLog();
}

void TransferOrHangUp(std::string_view opening_line) {
  if (State.HaveOutgoingMail || State.RemoteMailK != 0) TransferThenHangUp(opening_line);
  WriteLine("Both ends have no mail to deliver.  Disconnecting.");
  Disconnect();
  LogLine("DISCONNECT [NOTHING TO DO]");
  // The call that finds nothing to send is often the one after a run that
  // never filed what its transfer stored: the other side retired it.
  FinishFiling(RecoverStrandedFiles());
}
