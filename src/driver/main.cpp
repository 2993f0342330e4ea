// palvo: the mailer's program. Sets up the stand-in PC, then runs PALVO.
#include <cstdio>
#include <string>
#include <string_view>

#include "driver/command_line.h"
#include "driver/startup.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "state/configuration.h"
#include "version.h"

namespace {

const char kHelp[] =
    "usage: palvo /H          answer a call that is already connected (host mode)\n"
    "       palvo nnn/nnn     call the node nnn/nnn (call-out mode)\n"
    "       palvo             show the settings and the DOS usage screen\n"
    "       palvo --help | --version\n"
    "\n"
    "PALVO reads PALVO.CNF from its home directory KVPATH, a DOS path such as\n"
    "C:\\MAILER. Environment:\n"
    "  KVPATH             the home directory, a DOS path (default: the root of C:)\n"
    "  PALVO_DRIVE_<L>    the Linux directory of drive L: (C: defaults to the\n"
    "                     working directory)\n"
    "  PALVO_COM<n>       what stands behind COMn: modem, fd:<N>, tty:<device>,\n"
    "                     stdio (the call on standard input and output) or\n"
    "                     none, then ,key=value items (uart=..., modem=none)\n"
    "  PALVO_PHONEBOOK    the virtual modem's phone book (lines: number host:port)\n"
    "  PALVO_VIDEO        mono for video mode 7\n"
    "  PALVO_DOS_NODES    with a DOS HSLINK.EXE and hslink both found: the nodes\n"
    "                     (nnn/nnn, or *) that get the DOS one, run under DOSBox\n"
    "  PALVO_DOSBOX       DOSBox (default: dosbox along PATH)\n"
    "  PALVO_DOS_STALL_LIMIT, PALVO_DOS_END_LIMIT  seconds (300, 30) after which\n"
    "                     a DOS program without progress, or still running after\n"
    "                     the call ended, is stopped\n"
    "Exit codes: 0 no mail arrived, 1 host mode: a caller of another mailer,\n"
    "2 mail arrived, 10 PALVO.CNF refused, 11 a machine setting refused,\n"
    "12 more than one argument, others: \"Runtime error NNN\".\n"
    "See palvo(1) and palvo.cnf(5).\n";

// The Linux conventions, answered before the stand-in PC is set up: they
// need no PALVO.CNF, and the DOS usage screen stays what it was.
bool LinuxOption(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg == "--help") {
    std::fputs(kHelp, stdout);
    return true;
  }
  if (arg == "--version") {
    std::printf("%s\n", VersionLine("palvo").c_str());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Refused before anything runs: no log line, no modem, no call.
  if (std::string problem = CommandLineProblem(argc, argv); !problem.empty()) {
    machine::screen::Notice(problem);
    return ExitBadCommandLine;
  }
  if (LinuxOption(argc, argv)) return 0;
  machine::InstallSignalExit();
  // The lines first: a call on standard input and output moves the console
  // to standard error before the screen looks at its output.
  std::string error;
  bool ports_ok = machine::pc::InstallComPortsFromEnvironment(&error);
  machine::screen::Init();
  if (!ports_ok) {
    machine::screen::WriteLn(error);
    machine::Halt(ExitBadMachineSetting);
  }
  PalvoMain(argc, argv);
}
