#include "driver/command_line.h"

#include "machine/dos/dos.h"
#include "machine/screen/screen.h"
#include "state/configuration.h"
#include "state/session_state.h"

namespace {

constexpr int MaxArguments = 1;

bool Configured(std::string_view address) {
  for (int i = 1; i <= State.NodeCount; ++i)
    if (State.NodeTable[i].Address == address) return true;
  return false;
}

// A call the user can copy: the first configured node of the right form.
std::string ExampleCall() {
  for (int i = 1; i <= State.NodeCount; ++i)
    if (IsNodeAddress(State.NodeTable[i].Address.str())) return "palvo " + State.NodeTable[i].Address.str();
  return "palvo nnn/nnn";
}

// PALVO.CNF by its DOS path and, where the drive maps it, its Linux path.
std::string ConfigurationShown() {
  const std::string dos_path = HomeFile("PALVO.CNF");
  const machine::dos::Resolved where = machine::dos::Resolve(dos_path);
  return where.error == machine::dos::kOk ? dos_path + " (" + where.host + ")" : dos_path;
}

}  // namespace

std::string CommandLineProblem(int argc, char** argv) {
  if (argc - 1 <= MaxArguments) return "";
  std::string given;
  for (int i = 1; i < argc; ++i) given += std::string(i > 1 ? " " : "") + argv[i];
  return "more than one argument (\"" + given +
         "\"): give one, /H to answer a call or a node address nnn/nnn to call it; nothing was done (see "
         "palvo --help)";
}

void ExplainNodeArgument(std::string_view arg) {
  const std::string quoted = "\"" + std::string(arg) + "\"";
  if (Configured(State.CommandArg)) {
    // An address in PALVO.CNF is taken as written; only a cut one is told.
    if (arg.size() > State.CommandArg.size())
      machine::screen::Notice(quoted + " is longer than a node address (nnn/nnn): " + State.CommandArg.str() +
                              " is called");
    return;
  }
  if (IsNodeAddress(arg)) {
    machine::screen::Notice(std::string(arg) + " is not a node of " + ConfigurationShown() +
                            ": add a node line for it there to call it (see palvo.cnf(5))");
    return;
  }
  machine::screen::Notice(quoted + " is not a node address: give the address of a node in PALVO.CNF, nnn/nnn (" +
                          ExampleCall() + "), or /H to answer a call; see palvo --help");
}
