#include "mail/transfer_run.h"

#include <cstring>

#include "console/console.h"
#include "console/windows.h"
#include "machine/dos/dos.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "mail/dos_transfer.h"
#include "mail/mail_names.h"
#include "mail/transfer_command.h"
#include "mail/work_claim.h"
#include "state/session_state.h"

namespace dos = machine::dos;

bool GetsDosProgram(std::string_view address) {
  if (State.DosHsLinkPath.empty()) return false;
  if (State.HsLinkPath.empty()) return true;
  for (const std::string& node : State.DosNodes)
    if (node == "*" || node == address) return true;
  return false;
}

namespace {

// The Linux transfer program, started directly without a shell: nothing in
// HomeDir or MailDrive can change what runs. How it ended is not examined.
void RunLinuxTransfer(const std::vector<std::string>& args, int line_fd, int claim) {
  const std::string com = "PALVO_COM" + IntToText(State.ComPort);
  // The child finds its line only in the environment; without a descriptor
  // to hand over it is told that nothing stands behind the port, so it can
  // neither reach nor disturb anything else, and writes no log.
  std::vector<std::string> env;
  std::vector<int> keep;
  if (line_fd >= 0) {
    env.push_back(com + "=fd:" + IntToText(line_fd));
    keep.push_back(line_fd);
  } else {
    env.push_back(com + "=none");
  }
  // The program names each file in this run's claim before the file gets
  // that name in MAILWORK; sharing the lock, it keeps the claim alive for as
  // long as it runs.
  if (claim >= 0) {
    env.push_back("HSLINK_CLAIM_FD=" + IntToText(claim));
    keep.push_back(claim);
  }
  // Who the other side is: its files are told apart from another node's of
  // the same name, size and time.
  env.push_back("HSLINK_PEER=" + State.NodeTable[State.CurrentNode].Address.str());
  int start_error = 0;
  if (machine::RunProgram(State.HsLinkPath, args, env, keep, &start_error) < 0 && start_error != 0) {
    machine::screen::Notice("cannot run the transfer program " + State.HsLinkPath + ": " + std::strerror(start_error));
    NoteTransferNotStarted("the transfer program could not be started  " + std::string(std::strerror(start_error)));
  }
}

}  // namespace

void RunTransfer(std::string_view opening_line) {
  WriteLine(opening_line);
  // A log left by an earlier run must never be read as this run's.
  (void)machine::dos::Erase(HomeFile("PALVO.TMP"));
  // Chosen now that the other side's address is known, in host mode too.
  const bool dos_program = GetsDosProgram(State.NodeTable[State.CurrentNode].Address.str());
  if (dos_program) WriteLine("Running DOS HSLINK.EXE under DOSBox.");

  ScreenSave(1);
  machine::keyboard::Suspend();
  const int port = State.ComPort;
  int fd = machine::pc::HandOverLine(port);
  // The claim lives as long as the session (and a Linux program, which shares it) runs.
  int claim = TakeWorkClaim();
  DosTransferOutcome dos_outcome;
  if (dos_program)
    dos_outcome = RunDosTransfer(fd);
  else
    RunLinuxTransfer(SplitCommandLine(TransferCommandLine()), fd, claim);
  WorkClaimProgramEnded();
  machine::pc::TakeBackLine(port);
  machine::keyboard::Resume();
  ScreenRestore(1);
  if (dos_program) ReportDosTransfer(dos_outcome);
}
