#include "mail/transfer_run.h"

#include "console/console.h"
#include "console/windows.h"
#include "driver/session_state.h"
#include "mail/mail_names.h"
#include "mail/work_claim.h"
#include "machine/dos/dos.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"

std::string TransferCommandLine() {
  std::string send_list = State.HaveOutgoingMail ? "@" + HomeFile("PALVO.OUT") : "";
  return "-p" + IntToText(State.ComPort) + " " + send_list + " -u" + MailWorkDir() +
         " -s4096 -o -lf" + HomeFile("PALVO.TMP");
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    args.emplace_back(line.substr(start, end - start));
    pos = end;
  }
  return args;
}

void RunTransfer(std::string_view opening_line) {
  WriteLine(opening_line);
  // A log left by an earlier run must never be read as this run's.
  (void)machine::dos::Erase(HomeFile("PALVO.TMP"));
  std::vector<std::string> args = SplitCommandLine(TransferCommandLine());

  ScreenSave(1);
  machine::keyboard::Suspend();
  const int port = State.ComPort;
  const std::string com = "PALVO_COM" + IntToText(port);
  // The child finds its line only in the environment; without a descriptor
  // to hand over it is told that nothing stands behind the port, so it can
  // neither reach nor disturb anything else, and writes no log.
  int fd = machine::pc::HandOverLine(port);
  std::vector<std::string> env;
  std::vector<int> keep;
  if (fd >= 0) {
    env.push_back(com + "=fd:" + IntToText(fd));
    keep.push_back(fd);
  } else {
    env.push_back(com + "=none");
  }
  // The program names each file in this run's claim before the file gets
  // that name in MAILWORK; sharing the lock, it keeps the claim alive for as
  // long as it runs.
  int claim = TakeWorkClaim();
  if (claim >= 0) {
    env.push_back("HSLINK_CLAIM_FD=" + IntToText(claim));
    keep.push_back(claim);
  }
  // Who the other side is: its files are told apart from another node's of
  // the same name, size and time.
  env.push_back("HSLINK_PEER=" + State.NodeTable[State.CurrentNode].Address.str());
  // Started directly, without a shell: nothing in HomeDir or MailDrive can
  // change what runs. Whether it started and how it ended is not examined.
  (void)machine::RunProgram(State.HsLinkPath, args, env, keep);
  WorkClaimProgramEnded();
  machine::pc::TakeBackLine(port);
  machine::keyboard::Resume();
  ScreenRestore(1);
}
