/*
 * Runs the DOS transfer program under DOSBox with a spare drive letter as its receive directory,
 * then turns its log into one that speaks of MAILWORK. RunDosTransfer opens the directory, starts
 * the program and, once it has run, has the log rewritten line by line, which is also the step
 * that hands the received files over. When the program does not run, the reason goes into a note
 * instead. ReportDosTransfer works afterwards from the returned outcome and the settings in State.
 */
#include "mail/dos_transfer.h"

#include <cctype>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "machine/dos/dos.h"
#include "machine/screen/screen.h"
#include "mail/mail_names.h"
#include "mail/transfer_command.h"
#include "mail/work_claim.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace dos = machine::dos;
namespace dosbox = machine::dosbox;

namespace {

// A reception line whose file PALVO does not take: it becomes an aborted one.
std::string Refused(std::string_view line, const char* why) {
  std::string out(line);
  // The line must not be empty; the callers get here only after seeing 'H' in its first character.
  out[0] = 'E';
  return out + " (" + why + ")";
}

// The DOS program's log, each line through RewriteDosLogLine.
void RewriteLog(char area_letter, dosbox::ReceiveArea& area) {
  const std::string log_path = HomeFile("PALVO.TMP");
  dos::TextFile log;
  if (log.Reset(log_path) != dos::kOk) return;  // no log: nothing is known to have arrived whole
  // The whole log is held in memory because Rewrite below starts the same file anew.
  std::vector<std::string> lines;
  while (!log.Eof()) {
    std::string line;
    if (log.ReadLn(line) != dos::kOk) break;
    lines.push_back(line);
  }
  (void)log.Close();
  auto hand_over = [&](const std::string& name) {
    return area.HandOver(name, [](const std::string& given) { ClaimWorkName(given); });
  };
  // Files are handed over only in the loop below, so a log that cannot be opened for writing
  // leaves them in the receive directory.
  if (log.Rewrite(log_path) != dos::kOk) return;
  for (const std::string& line : lines)
    if (log.WriteLn(RewriteDosLogLine(line, area_letter, hand_over)) != dos::kOk) break;
  (void)log.Close();
}

// Rounds to the nearest whole second for the console: 89.5 gives "90", 2.4 gives "2".
std::string Seconds(double s) { return IntToText(static_cast<int32_t>(s + 0.5)); }

}  // namespace

std::string RewriteDosLogLine(std::string_view line, char area,
                              const std::function<std::string(const std::string&)>& hand_over) {
  if (line.empty()) return std::string(line);
  const char status = line[0];
  if (status != 'H' && status != 'E' && status != 'L') return std::string(line);
  // The path as the transfer log is read: from the drive letter before the
  // first ":" to the first space after it.
  const size_t colon = line.find(':');
  // A colon at index 0 or 1 leaves no room for a drive letter behind the status character.
  if (colon == std::string_view::npos || colon < 2)
    return status == 'H' ? Refused(line, "not stored in the receive directory") : std::string(line);
  const size_t start = colon - 1;
  size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view path = line.substr(start, end - start);
  if (std::toupper(static_cast<unsigned char>(path[0])) != std::toupper(static_cast<unsigned char>(area)))
    return status == 'H' ? Refused(line, "not stored in the receive directory") : std::string(line);
  // The colon is in the set so that a path without a backslash, such as D:NAME, still yields NAME.
  const size_t cut = path.find_last_of("\\/:");
  const std::string name(path.substr(cut + 1));
  char new_status = status;
  std::string target = name;
  std::string note;
  // Only a reception moves a file; for 'E' and 'L' just the directory in the text changes.
  if (status == 'H') {
    target = hand_over(name);
    if (target.empty()) {
      new_status = 'E';
      target = name;
      note = " (not found in the receive directory)";
    }
  }
  // With area 'D' and MailDrive "C:", "H D:\G0001002.100 512" has its colon at 3, start 2 and end
  // 17. If hand_over gives G0002002.100, the result is "H C:\MAILWORK\G0002002.100 512".
  return std::string(1, new_status) + std::string(line.substr(1, start - 1)) + MailWorkDir() + "\\" + target +
         std::string(line.substr(end)) + note;
}

DosTransferOutcome RunDosTransfer(int line_fd) {
  DosTransferOutcome out;
  const std::vector<char> spare = dosbox::SpareDrives();
  dosbox::ReceiveArea area;
  if (spare.empty()) {
    out.problem = "no drive letter is left for the DOS program's receive directory";
  } else if (area.Open(MailWorkDir(), State.NodeTable[State.CurrentNode].Address.str(), &out.problem)) {
    // The command line, the drive mapping and the log rewriting must all use this one letter,
    // since the rewriting knows the received files by it.
    const char letter = spare.front();
    dosbox::DosRun run;
    run.program = State.DosHsLinkPath;
    run.tail = TransferCommandLine(std::string(1, letter) + ":\\");
    run.com = State.ComPort;
    run.line_fd = line_fd;
    run.extra = {{letter, area.Host()}};
    run.limits = State.DosLimits;
    out.run = dosbox::RunDosProgram(run);
    out.ran = out.run.ran;
    if (out.ran) {
      RewriteLog(letter, area);
      return out;
    }
    out.problem = out.run.problem;
  }
  // Reached when no letter is spare, when the receive directory does not open and when the program
  // does not run.
  NoteTransferNotStarted("the DOS transfer program did not run  " + out.problem);
  return out;
}

void ReportDosTransfer(const DosTransferOutcome& outcome) {
  if (!outcome.ran) {
    WriteLine("The DOS transfer program did not run.");
    machine::screen::Notice("the DOS transfer program " + State.DosHsLinkPath + " did not run: " + outcome.problem);
    LogLine("  DOS HS/LINK DID NOT RUN");
    return;
  }
  const machine::dosbox::RelayLimits& limits = State.DosLimits;
  // A stop and an errorlevel are reported independently, so one run can give both. The stall
  // message quotes limits.stall, the other two limits.end.
  switch (outcome.run.stopped) {
    case dosbox::StopReason::kStalled:
      WriteLine("DOS transfer program made no progress for " + Seconds(limits.stall) + " seconds; DOSBox stopped.");
      LogLine("  DOS HS/LINK STOPPED [NO PROGRESS]");
      break;
    case dosbox::StopReason::kCallEnded:
      WriteLine("DOS transfer program did not end within " + Seconds(limits.end) +
                " seconds of the call's end; DOSBox stopped.");
      LogLine("  DOS HS/LINK STOPPED [CALL ENDED]");
      break;
    case dosbox::StopReason::kHungUp:
      WriteLine("DOS transfer program did not end within " + Seconds(limits.end) +
                " seconds of hanging up; DOSBox stopped.");
      LogLine("  DOS HS/LINK STOPPED [HUNG UP]");
      break;
    case dosbox::StopReason::kNoDial:
    case dosbox::StopReason::kNone:
      break;
  }
  // A negative errorlevel counts as none and prints nothing.
  if (outcome.run.errorlevel >= 0) {
    WriteLine("DOS transfer program ended with errorlevel " + IntToText(outcome.run.errorlevel) + ".");
    LogLine("  DOS HS/LINK ERRORLEVEL " + IntToText(outcome.run.errorlevel));
  }
}
