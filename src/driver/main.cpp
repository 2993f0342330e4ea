// palvo: the mailer's program. Sets up the stand-in PC, then runs PALVO.
#include <string>

#include "driver/configuration.h"
#include "driver/startup.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"

int main(int argc, char** argv) {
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
