#include "driver/startup.h"

#include <string>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "console/windows.h"
#include "driver/command_line.h"
#include "driver/transfer_program.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"
#include "mail/mail_names.h"
#include "mail/work_state.h"
#include "serial/serial.h"
#include "session/callout_path.h"
#include "session/host_mode.h"
#include "session/link.h"
#include "state/activity_log.h"
#include "state/configuration.h"
#include "state/session_state.h"

namespace {

void OpenActivityLog() {
  std::string path = HomeFile("PALVO.LOG");
  int error = State.LogFile.Append(path);
  // Created only when it is not there; any other failure stops the run and
  // never empties an existing log.
  if (error == machine::dos::kFileNotFound) error = State.LogFile.Rewrite(path);
  IoCheckFile(error, "OpenLog", path, machine::dos::Access::kWrite);
  LogRaw("");
}

}  // namespace

void PalvoMain(int argc, char** argv) {
  // The session state starts zeroed; here the video segment that the screen
  // saves copy from is chosen, and the exit handler that closes the serial
  // ports is put in place.
  ScreenInit();
  SerialInit();

  machine::screen::ClrScr();
  WriteLine("PALVO-" + ZeroPad(IntToText(ProgramVersion), 3));
  WriteLine("THIS IS A BETA/03 VERSION");
  WriteLine();

  State.SearchPath = machine::GetEnv("PATH");
  std::string home = machine::GetEnv("KVPATH");
  if (home.size() > ShortString<255>::kCapacity) {
    EndSession(SessionEnd::HomeDirTooLong);
  }
  State.HomeDir = home;
  const std::string dos_problem = ReadDosSettings();
  if (!dos_problem.empty()) {
    EndSession(SessionEnd::BadMachineSetting, {dos_problem});
  }

  if (!FindHsLink()) {
    EndSession(SessionEnd::NoTransferProgram);
  }

  OpenActivityLog();
  std::string problem = CheckConfiguration(ReadConfiguration());
  if (!problem.empty()) {
    EndSession(SessionEnd::BadConfiguration, {problem});
  }

  // PALVO never creates a mail directory: a missing one is named at once (the
  // console goes on as before). Only MAILWORK's hidden state directory is
  // made, and what an earlier version kept in MAILWORK itself moves there.
  for (const std::string& dir : {MailOutDir(), FileOutDir(), MailWorkDir(), MailInDir(), FileInDir()})
    CheckPath("the mail directory", dir, machine::dos::Access::kDirectory);
  const std::string state_problem = MoveOldWorkState();
  if (!state_problem.empty()) machine::screen::Notice(state_problem);

  WriteLine(" NET/NODE=" + State.OwnAddress);
  WriteLine("  HS/LINK=" + State.HsLinkShown);
  WriteLine("MAILDRIVE=" + State.MailDrive);
  WriteLine();
  CheckDosbox();

  machine::DateTime today = machine::Now();
  State.TodayText = ZeroPad(IntToText(today.month), 2) + "-" + ZeroPad(IntToText(today.day), 2) + "-" +
                    ZeroPad(IntToText(today.year - 1900), 2);

  uint8_t uart = PortDetectUart(State.ComPort);
  WriteLine("[COM" + IntToText(State.ComPort) + "] locked at [" + IntToText(State.BaudRate) +
            "] using UART [" + UartNames[uart] + "]");
  if (PortDetectUart(State.ComPort) != Uart16550A && State.BaudRate > 9600)
    WriteLine("WARNING!  YOU SHOULD REALLY BE USING A 16550A UART!");

  PortSetLine(State.ComPort, State.BaudRate, 0, 8, 1);
  PortOpen(State.ComPort, ReceiveBufferSize, true);
  WriteLine();

  if (argc < 2) {
    EndSession(SessionEnd::NoArgument);
  }

  State.CommandArg = UpperText(argv[1]);
  if (State.CommandArg == "/H") {
    DetectCaller();
    HostSession();
  }
  ExplainNodeArgument(argv[1]);
  CallOutPath();
}
