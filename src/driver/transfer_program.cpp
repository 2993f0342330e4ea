/*
 * Looks for the transfer programs along the search path, reads the settings for DOS runs and
 * checks for DOSBox, leaving its results in State. FindHsLink needs State.SearchPath filled in
 * beforehand, and CheckDosbox relies on the DosHsLinkPath that FindHsLink sets.
 */
#include "driver/transfer_program.h"

#include <vector>

#include "console/console.h"
#include "machine/dos/dos.h"
#include "machine/dosbox/dosbox.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "state/configuration.h"
#include "state/session_state.h"

namespace {

constexpr char kDosTag[] = " (DOS, under DOSBox)";

}  // namespace

bool FindHsLink() {
  State.HsLinkPath.clear();
  State.DosHsLinkPath.clear();
  std::vector<std::string> shown;  // in the order they were found
  auto look = [&](const std::string& dir, bool current) {
    for (const std::string& path : machine::FindNamedFiles(dir, {"HSLINK.EXE", "hslink"})) {
      const std::string name = current ? "HSLINK.EXE" : path;
      // Tested before the run bit, else a DOS program that happens to be executable would be taken
      // for the Linux one.
      if (machine::dosbox::IsDosProgram(path)) {
        // Only this file is passed over; the next may still be the first of the other kind.
        if (!State.DosHsLinkPath.empty()) continue;
        State.DosHsLinkPath = path;
        shown.push_back(name + kDosTag);
      } else if (machine::IsExecutable(path)) {
        if (!State.HsLinkPath.empty()) continue;
        State.HsLinkPath = path;
        shown.push_back(name);
      }
    }
  };
  look(machine::dos::DriveRoot('C'), true);
  for (const std::string& dir : machine::SplitSearchPath(State.SearchPath)) look(dir, false);
  State.HsLinkShown.clear();
  for (const std::string& s : shown) State.HsLinkShown += (State.HsLinkShown.empty() ? "" : ", ") + s;
  return !shown.empty();
}

std::string ReadDosSettings() {
  State.DosNodes.clear();
  const std::string text = machine::GetEnv("PALVO_DOS_NODES");
  size_t pos = 0;
  while (pos < text.size()) {
    // With "100/200, *" the first entry spans 0 to 7, the next starts at 9 and ends with the text.
    // Trailing separators add no entry.
    const size_t start = text.find_first_not_of(" ,", pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" ,", start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (entry != "*" && !IsNodeAddress(entry))
      return "PALVO_DOS_NODES=" + text + ": \"" + entry + "\" is not a node address (nnn/nnn) or *";
    State.DosNodes.push_back(entry);
    pos = end;
  }
  std::string problem;
  State.DosLimits = machine::dosbox::RelayLimits{};
  if (!machine::dosbox::LimitsFromEnvironment(&State.DosLimits, &problem)) return problem;
  return {};
}

void CheckDosbox() {
  if (State.DosHsLinkPath.empty()) return;
  std::string problem;
  // A missing DOSBox is only reported; the run goes on.
  if (!machine::dosbox::FindDosbox(&problem).empty()) return;
  WriteLine("DOSBox not found: the DOS transfer program cannot run.");
  machine::screen::Notice(problem);
}
