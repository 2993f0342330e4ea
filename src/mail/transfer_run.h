// The transfer run: the transfer program is started on the open line with the
// send list, MAILWORK as receive directory and PALVO.TMP as its log. The
// session hangs up after it and has the log processed (ProcessTransferLog).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The transfer program's command line as one text:
// "-p<ComPort> [@<HomeDir>\PALVO.OUT] -u<MailDrive>\MAILWORK -s4096 -o -lf<HomeDir>\PALVO.TMP"
// (two spaces after -p<n> when there is no outgoing mail). The whole line is
// passed: there is no 126-character limit to lose the log file's name to.
std::string TransferCommandLine();
// The same with another receive directory in place of MAILWORK.
std::string TransferCommandLine(std::string_view receive_dir);

// Whether the node `address` gets the DOS transfer program: when it is the
// only one found, or both are and PALVO_DOS_NODES names the node (or "*").
bool GetsDosProgram(std::string_view address);

// Appends the note that the transfer did not start ("! palvo <why>", its
// colons made spaces) to PALVO.TMP: the log's processing then keeps the
// request lists and says the transfer did not start.
void NoteTransferNotStarted(std::string_view why);

// Splits a command line into arguments at spaces, as the DOS program would
// read it: runs of spaces separate, no quoting. A HomeDir or MailDrive with a
// space in it therefore cannot work, as on DOS.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Runs the transfer program the other node gets (GetsDosProgram): the Linux
// one (HsLinkPath, no shell) with the connected line of ComPort handed to it
// as PALVO_COM<n>=fd:<N>, or the DOS one under DOSBox on a relay of that
// line. Returns when it has ended and the line is back, still connected.
void RunTransfer(std::string_view opening_line);
