// What the transfer program is given: its command line, and the note in its
// log when it did not start. Both the Linux run (transfer_run) and the DOS
// one (dos_transfer) build on it.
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

// Appends the note that the transfer did not start ("! palvo <why>", its
// colons made spaces) to PALVO.TMP: the log's processing then keeps the
// request lists and says the transfer did not start.
void NoteTransferNotStarted(std::string_view why);

// Splits a command line into arguments at spaces, as the DOS program would
// read it: runs of spaces separate, no quoting. A HomeDir or MailDrive with a
// space in it therefore cannot work, as on DOS.
std::vector<std::string> SplitCommandLine(std::string_view line);
