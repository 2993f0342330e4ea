// The in-process test machine, shared by the tests, the fuzz targets and the
// benchmarks: PALVO's procedures run in this process on a stand-in PC whose
// program end throws instead of leaving.
#pragma once

#include <memory>
#include <string>

#include "machine/line/line.h"
#include "machine/runtime/runtime.h"
#include "script_line.h"

namespace testkit {

// Power-on: `clock` as the machine clock (nullptr: the real one), a program
// end that throws machine::ProgramExit, the exit state cleared, the screen
// reset with its output captured, scripted keys, no chip at any COM address
// and every serial port closed, SessionState fresh.
void PowerOn(machine::FakeClock* clock);
// Back to the state before PowerOn: ports closed, chips removed, SessionState
// and exit state cleared, no capture, the real clock, the process's own exit.
void PowerOff();

// The mail directories of drive C: under `root` (MAILOUT\FILEOUT, MAILWORK,
// MAILIN\FILEIN and the home directory MAILER).
void MakeMailDirs(const std::string& root);
// Drive C: at `root`; SessionState on it: MailDrive C:, HomeDir C:\MAILER,
// COM1.
void UseDriveC(const std::string& root);

// Every serial port closed (handlers unhooked), every chip and line removed.
void RemoveLines();
// `line` behind COMn (16550A), the port opened as start-up does: 38400 8N1,
// the program's receive buffer, the FIFO used when `use_fifo` and the chip
// has one. Owned by the machine until PowerOff or the next PowerOn.
void AttachLine(int port, std::unique_ptr<machine::Line> line, bool use_fifo = true);
// The same with a scripted far end.
machine::ScriptLine* AttachScriptLine(int port);
// After the program ended: the exit handler and the port back in place, as
// a new run's start-up leaves them.
void ReopenPort(int port);

// This system as the mail tests see it: 123/045, talking to node 123/077
// (mail names for it end 077.123), the current node.
void TalkToMailNode();
// This system as a caller: 100/001 about to call 100/002 (`phone`, password
// SECRET), dialled with ATZ and ATDT.
void CallNode(const std::string& phone);

}  // namespace testkit
