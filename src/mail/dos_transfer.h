// The transfer with a neighbour that still runs the DOS transfer program:
// PALVO runs the DOS HSLINK.EXE it found under DOSBox on the call's line,
// with the command line the Linux transfer program gets but for the receive
// directory. That is the node's own directory below MAILWORK, a drive of its
// own in DOSBox: a DOS program writes and renames in place and DOSBox does
// not see files other lines put in MAILWORK meanwhile, so it must never
// share MAILWORK with them. After the run each file its log names received
// is moved into MAILWORK under a free name, and its log line is made to name
// it there; what it kept of files cut off stays in the node's directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "machine/dosbox/dosbox.h"

// What the run came to, for the console and the activity log.
struct DosTransferOutcome {
  bool ran = false;
  std::string problem;  // when it did not run: why
  machine::dosbox::DosRunResult run;
};

// Runs the DOS program on the line `line_fd` (-1: none) and puts what it
// received into MAILWORK, its log rewritten to match. When it did not run,
// PALVO.TMP holds the note that the transfer did not start.
DosTransferOutcome RunDosTransfer(int line_fd);
// The console and log lines of the outcome ("DOS transfer program ended
// with errorlevel 0.", "  DOS HS/LINK ERRORLEVEL 0", the stop, the reason it
// did not run) once the screen is back.
void ReportDosTransfer(const DosTransferOutcome& outcome);

// One line of the DOS program's log with the paths on its receive drive
// `area` made MAILWORK's: a reception line ("H") names the file under the
// name `hand_over` gave it in MAILWORK, or becomes an aborted one ("E") when
// it gave none or the line names a file outside that drive; "E" and "L"
// lines name MAILWORK too. Other lines stay as they are.
std::string RewriteDosLogLine(std::string_view line, char area,
                              const std::function<std::string(const std::string&)>& hand_over);
