#include "session/session_end.h"

#include "mail/filing.h"
#include "mail/recovery.h"
#include "mail/transfer_log.h"
#include "mail/transfer_run.h"
#include "session/link.h"
#include "state/session_state.h"

void TransferThenHangUp(std::string_view opening_line) {
  RunTransfer(opening_line);
  StartSessionEnd(SessionEnd::TransferEnded);
  ProcessTransferLog();
}

void TransferOrHangUp(std::string_view opening_line) {
  if (State.HaveOutgoingMail || State.RemoteMailK != 0) TransferThenHangUp(opening_line);
  StartSessionEnd(SessionEnd::NothingToDo);
  // The call that finds nothing to send is often the one after a run that
  // never filed what its transfer stored: the other side retired it.
  FinishFiling(RecoverStrandedFiles());
}
