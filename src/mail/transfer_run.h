// The transfer run: the transfer program is started on the open line with the
// send list, MAILWORK as receive directory and PALVO.TMP as its log. The
// session hangs up after it and has the log processed (ProcessTransferLog).
#pragma once

#include <string_view>

// Whether the node `address` gets the DOS transfer program: when it is the
// only one found, or both are and PALVO_DOS_NODES names the node (or "*").
bool GetsDosProgram(std::string_view address);

// Runs the transfer program the other node gets (GetsDosProgram): the Linux
// one (HsLinkPath, no shell) with the connected line of ComPort handed to it
// as PALVO_COM<n>=fd:<N>, or the DOS one under DOSBox on a relay of that
// line. Returns when it has ended and the line is back, still connected.
void RunTransfer(std::string_view opening_line);
