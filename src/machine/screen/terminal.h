// What the screen and the keyboard share about the terminal: both must be
// put back at every end of the program, and both step aside while a child
// program has the terminal.
#pragma once

namespace machine::screen::detail {

// Registers RestoreTerminal as a shutdown step and with atexit, once.
void EnsureRestoreRegistered();
// Shows the cursor, resets the attributes, moves below the output and leaves
// raw mode. Safe to call more than once; later output takes the terminal back.
void RestoreTerminal();

// The screen's side of a child program's run: hand the terminal over in a
// plain state, then repaint everything when it comes back.
void SuspendOutput();
void ResumeOutput();

}  // namespace machine::screen::detail

namespace machine::keyboard::detail {

void Init();          // raw mode on a terminal, stdin as a wait descriptor
void LeaveRawMode();  // the keyboard's part of RestoreTerminal

}  // namespace machine::keyboard::detail
