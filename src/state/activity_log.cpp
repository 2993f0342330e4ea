/*
 * Writes lines to the log held in State.LogFile and ends the run, with a chosen exit code or
 * through a runtime error. The results of writing and closing go through IoCheck, which returns
 * only for kOk, so a failed write to the log stops the program too. A stamp takes its date from
 * State.TodayText, which must be filled before LogLine is called, and its time from the clock.
 */
#include "state/activity_log.h"

#include <string>

#include "console/text.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "state/session_state.h"

void IoCheck(int error, std::string_view place) {
  if (error != machine::dos::kOk) machine::RunError(error, place);
}

bool CheckPath(std::string_view what, std::string_view dos_path, machine::dos::Access want) {
  std::string problem = machine::dos::PathProblem(dos_path, want);
  if (problem.empty()) return true;
  // A Linux path given as KVPATH is read as a DOS path on drive C:.
  const std::string home = State.HomeDir.str();
  // The slash marks HomeDir as a Linux path, and the prefix test keeps the hint to paths built
  // from it.
  if (home.find('/') != std::string::npos && dos_path.substr(0, home.size()) == home)
    problem += " (KVPATH is a DOS path such as C:\\MAILER, not a Linux path)";
  machine::screen::Notice(std::string(what) + (what.empty() ? "" : " ") + problem);
  return false;
}

void IoCheckFile(int error, std::string_view place, std::string_view dos_path, machine::dos::Access want) {
  if (error == machine::dos::kOk) return;
  // CheckPath prints its own notice when it returns false, so one notice comes out either way.
  if (CheckPath("cannot open", dos_path, want)) {
    // The path looks usable now; the operation itself failed.
    machine::screen::Notice("cannot open " + std::string(dos_path) + " (DOS error " + IntToText(error) + ")");
  }
  machine::RunError(error, place);
}

void LogLine(std::string_view text) {
  machine::DateTime now = machine::Now();
  std::string time_text = ZeroPad(IntToText(now.hour), 2) + ":" + ZeroPad(IntToText(now.minute), 2) + ":" +
                          ZeroPad(IntToText(now.second), 2);
  std::string line = State.TodayText.str() + " " + time_text + "  " + std::string(text);
  IoCheck(State.LogFile.WriteLn(Cut(line, 255)), "LogLine");
}

void LogRaw(std::string_view text) { IoCheck(State.LogFile.WriteLn(Cut(text, 255)), "LogLine"); }

void Finish(uint8_t code) {
  // If the close fails, IoCheck ends the run and `code` is not used.
  if (State.LogFile.IsOpen()) IoCheck(State.LogFile.Close(), "Finish");
  machine::Halt(code);
}
