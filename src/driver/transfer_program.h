// Which transfer program a call gets: the Linux one (hslink), or a DOS
// HSLINK.EXE that PALVO runs under DOSBox for neighbours that still run the
// DOS program; when both are installed, PALVO_DOS_NODES names the nodes that
// get the DOS one.
#pragma once

#include <string>

// Finds the transfer programs: first in the current directory (C:\), then in
// each directory of PATH; the first of each kind counts. A DOS program (see
// machine::dosbox::IsDosProgram) needs no run bit. Sets HsLinkPath (the
// Linux one), DosHsLinkPath and HsLinkShown; false when there is neither.
bool FindHsLink();

// Reads the settings of the DOS program's runs: PALVO_DOS_NODES into
// DosNodes (node addresses, nnn/nnn, or "*" for every node, separated by
// spaces or commas), PALVO_DOS_STALL_LIMIT and PALVO_DOS_END_LIMIT into
// DosLimits. Empty when they can be used, else the reason, naming the setting.
std::string ReadDosSettings();

// When a DOS program was found: whether DOSBox is there to run it. When it
// is not, a console line, and a notice saying what was looked for.
void CheckDosbox();
