/*
 * Writes stamped or raw lines to the open log in State and ends the program, passing each file
 * result through IoCheck.
 */
#include "driver/activity_log.h"

#include <string>

#include "console/text.h"
#include "driver/session_state.h"
#include "machine/runtime/runtime.h"

void IoCheck(int error, std::string_view place) {
  if (error != machine::dos::kOk) machine::RunError(error, place);
}

void LogLine(std::string_view text) {
  machine::DateTime now = machine::Now();
  std::string time_text = ZeroPad(IntToText(now.hour), 2) + ":" + ZeroPad(IntToText(now.minute), 2) + ":" +
                          ZeroPad(IntToText(now.second), 2);
  std::string line = State.TodayText.str() + " " + time_text + "  " + std::string(text);
  // The stamp counts toward the 255 characters: its 19 leave 236 for the text.
  IoCheck(State.LogFile.WriteLn(Cut(line, 255)), "LogLine");
}

void LogRaw(std::string_view text) { IoCheck(State.LogFile.WriteLn(Cut(text, 255)), "LogLine"); }

void Finish(uint8_t code) {
  // A failed close stops in IoCheck, so `code` is then not used.
  if (State.LogFile.IsOpen()) IoCheck(State.LogFile.Close(), "Finish");
  machine::Halt(code);
}
