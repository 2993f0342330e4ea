/*
 * Builds the transfer program's command line from the session state, splits such a line into
 * arguments, and notes in PALVO.TMP a transfer that did not start.
 */
#include "mail/transfer_command.h"

#include <algorithm>

#include "console/text.h"
#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "state/session_state.h"

namespace dos = machine::dos;

std::string TransferCommandLine(std::string_view receive_dir) {
  std::string send_list = State.HaveOutgoingMail ? "@" + HomeFile("PALVO.OUT") : "";
  return "-p" + IntToText(State.ComPort) + " " + send_list + " -u" + std::string(receive_dir) +
         " -s4096 -o -lf" + HomeFile("PALVO.TMP");
}

std::string TransferCommandLine() { return TransferCommandLine(MailWorkDir()); }

void NoteTransferNotStarted(std::string_view why) {
  // The leading "!" is the status character by which ProcessTransferLog knows this line.
  std::string note = "! palvo " + std::string(why);
  // No colon: the log's reader takes the first one for a path's drive.
  std::replace(note.begin(), note.end(), ':', ' ');
  dos::TextFile log;
  // Append comes first to keep lines already in the log; only a missing file is created.
  int error = log.Append(HomeFile("PALVO.TMP"));
  if (error == dos::kFileNotFound) error = log.Rewrite(HomeFile("PALVO.TMP"));
  if (error != dos::kOk) return;  // without a log the run reads as one that wrote none
  (void)log.WriteLn(note);
  (void)log.Close();
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(' ', pos);
    // Only spaces were left, so trailing ones add no empty argument.
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    args.emplace_back(line.substr(start, end - start));
    // Stays on the space; the next search skips the whole run, so "-p1  -o" gives two arguments.
    pos = end;
  }
  return args;
}
