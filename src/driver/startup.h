#pragma once

// The program's spine: banner, home directory, transfer program, log,
// configuration, settings report, serial port, then the chosen mode.
// Never returns: every path ends the program.
[[noreturn]] void PalvoMain(int argc, char** argv);

