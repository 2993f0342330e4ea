#include "mail/work_claim.h"

#include "mail/mail_names.h"
#include "machine/dos/claim.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"

namespace {

machine::dos::Claim WorkClaim;
bool ProgramMayHold = false;
bool ExitHandlerSet = false;
machine::ExitHandler PreviousExitHandler = nullptr;

// A transfer program still running (this run was stopped by a signal) keeps
// the lock; its claim is removed as stale once that program has ended too.
void ReleaseWorkClaimAtExit() {
  WorkClaim.Release(!ProgramMayHold);
  ProgramMayHold = false;
  ExitHandlerSet = false;
  machine::ExitProc = PreviousExitHandler;
}

}  // namespace

int TakeWorkClaim() {
  if (WorkClaim.Make(MailWorkDir()) != machine::dos::kOk) return -1;
  if (!ExitHandlerSet) {
    PreviousExitHandler = machine::ExitProc;
    machine::ExitProc = ReleaseWorkClaimAtExit;
    ExitHandlerSet = true;
  }
  ProgramMayHold = true;
  return WorkClaim.Fd();
}

void WorkClaimProgramEnded() { ProgramMayHold = false; }

void EndWorkClaim() { WorkClaim.Release(!ProgramMayHold); }

void ClaimWorkName(std::string_view name) {
  if (WorkClaim.Held()) (void)WorkClaim.Add(name);
}

const machine::dos::Claim* OwnWorkClaim() { return WorkClaim.Held() ? &WorkClaim : nullptr; }
