// palvo: the mailer's program. Sets up the stand-in PC, then runs PALVO.
#include <string>

#include "driver/configuration.h"
#include "driver/startup.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"

int main(int argc, char** argv) {
  machine::InstallSignalExit();
  machine::screen::Init();
  std::string error;
  if (!machine::pc::InstallComPortsFromEnvironment(&error)) {
    machine::screen::WriteLn(error);
    machine::Halt(ExitBadMachineSetting);
  }
  PalvoMain(argc, argv);
}
