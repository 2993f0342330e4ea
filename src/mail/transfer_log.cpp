#include "mail/transfer_log.h"

#include <algorithm>
#include <set>
#include <vector>

#include "console/console.h"
#include "console/short_string.h"
#include "machine/dos/dos.h"
#include "mail/filing.h"
#include "mail/mail_names.h"
#include "mail/recovery.h"
#include "mail/request_lists.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace dos = machine::dos;

namespace {

constexpr char kPlace[] = "ProcessTransferLog";
// The status of the transfer program's note that the transfer did not start.
constexpr char kNotStartedMark = '!';

// Status "h": a packet that went out becomes generation 1; the older copies
// move up one generation and the oldest one is deleted. Each step reports
// only when it succeeded; a missing generation is not an error.
void RetireSentPacket(const std::string& name) {
  const std::string out = MailOutDir() + "\\";
  const std::string gen0 = Generation(name, '0');
  const std::string gen1 = Generation(name, '1');
  const std::string gen2 = Generation(name, '2');
  if (dos::Erase(out + gen2) == dos::kOk) WriteLine("Deleted [" + gen2 + "]");
  if (dos::Rename(out + gen1, out + gen2) == dos::kOk)
    WriteLine("Rename [" + gen1 + "] -> [" + gen2 + "]");
  if (dos::Rename(out + gen0, out + gen1) == dos::kOk)
    WriteLine("Rename [" + gen0 + "] -> [" + gen1 + "]");
}

// What the whole log says before its lines are acted on.
struct LogOutline {
  // The transfer program noted that the transfer did not start: then nothing
  // moved either way and no request was answered.
  bool not_started = false;
  ReceivedFiles received;
};

// The field after the path that names a received file as the other side
// sent it, when it was stored under another name.
constexpr char kSentNameField[] = " from=";

// The name the other side sent a file of this line under: the sent-name
// field when there is one, else the line's entry name.
std::string SentName(const std::string& line) {
  const size_t at = line.find(kSentNameField);
  if (at == std::string::npos) return CutEntryName(line);
  const size_t begin = at + sizeof kSentNameField - 1;
  return line.substr(begin, line.find(' ', begin) - begin);
}

LogOutline ReadOutline() {
  LogOutline outline;
  dos::TextFile log;
  if (log.Reset(HomeFile("PALVO.TMP")) != dos::kOk) return outline;
  ReceivedFiles& received = outline.received;
  std::vector<std::string>& cut = received.cut_off;
  while (!log.Eof()) {
    std::string line;
    IoCheck(log.ReadLn(line), kPlace);
    if (line.empty()) continue;
    const std::string name = SentName(line);
    switch (line[0]) {
      case kNotStartedMark:
        outline.not_started = true;
        break;
      case 'H':
        // Sent again after a cut within the same transfer: it came after all.
        cut.erase(std::remove(cut.begin(), cut.end(), name), cut.end());
        received.whole.push_back(name);
        break;
      case 'L':
        received.line_lost = true;
        cut.push_back(name);
        break;
      case 'E':
        cut.push_back(name);
        break;
      case 'l':
        received.line_lost = true;
        break;
      default:
        break;
    }
  }
  log.Close();
  return outline;
}

}  // namespace

std::string CutEntryName(std::string_view line) {
  std::string copy(line);
  size_t colon = copy.find(':');
  // Positions counted from 1: a colon at c >= 3 keeps the drive letter before it.
  if (colon != std::string::npos && colon + 1 >= 3) copy.erase(0, colon - 1);
  size_t space = copy.find(' ');
  if (space == std::string::npos)
    copy.clear();
  else
    copy.erase(space);
  if (copy.size() > 12) copy.erase(0, copy.size() - 12);
  // "/" separates directories on this drive as well as "\": a name that kept
  // one could reach outside MAILWORK ("../ROOT.TXT").
  size_t slash;
  while ((slash = copy.find_first_of("\\/")) != std::string::npos) copy.erase(0, slash + 1);
  return copy;
}

std::string Generation(std::string_view name, char digit) {
  std::string gen(name);
  if (gen.size() >= 2) gen[1] = digit;
  return gen;
}


void ProcessTransferLog() {
  bool mail_received = false;
  WriteLine("Disconnected from remote system.");
  if (State.WorkFile.Reset(HomeFile("PALVO.TMP")) != dos::kOk) {
    WriteLine("No HS/Link log file found.  No files transfered.");
    LogLine("  NO FILE TRANSFER");
    // Whatever the transfer program stored without a log is filed all the same.
    bool recovered = RecoverStrandedFiles();
    LogLine("END SESSION");
    FinishFiling(recovered);
  }
  // A log of a transfer that ran: the requests were answered as far as they
  // could be, but for those whose files were cut off. When it did not start
  // every list is kept for the next call.
  const LogOutline outline = ReadOutline();
  const bool not_started = outline.not_started;
  if (!not_started) SettleRequestLists(outline.received);
  WriteLine("Processing HS/Link log file.");
  LoggedReceptions logged;
  FilingReport report;
  // The end is tested after each line, so an empty log is one empty line.
  do {
    std::string line;
    IoCheck(State.WorkFile.ReadLn(line), kPlace);
    ShortString<12> entry_name = CutEntryName(line);
    WriteText(entry_name + " -> ");
    switch (line.empty() ? '\0' : line[0]) {
      case 'h':
        WriteLine("Upload successful");
        LogLine("    UL: " + entry_name);
        if (IsMailPacket(entry_name)) RetireSentPacket(entry_name);
        break;
      case 'H':
        WriteLine("Download successful");
        if (!FileReceived(entry_name, report, &mail_received)) logged.left.insert(entry_name);
        logged.named.insert(entry_name);
        LogLine("    DL: " + entry_name);
        break;
      case 'e':
        WriteLine("Upload aborted");
        LogLine("    UL: " + entry_name + " [ABORTED]");
        break;
      case 'l':
        WriteLine("Upload aborted");
        LogLine("    UL: " + entry_name + " [NO CARRIER]");
        break;
      case 'E':
        WriteLine("Download aborted");
        LogLine("    DL: " + entry_name + " [ABORTED]");
        logged.named.insert(entry_name);
        break;
      case 'L':
        WriteLine("Download aborted");
        LogLine("    DL: " + entry_name + " [NO CARRIER]");
        logged.named.insert(entry_name);
        break;
      case kNotStartedMark:
        WriteLine("Transfer did not start");
        break;
      default:  // no action; the console line stays open
        break;
    }
    LogRaw(line);
  } while (!State.WorkFile.Eof());
  IoCheck(State.WorkFile.Close(), kPlace);
  if (RecoverStrandedFiles(logged)) mail_received = true;
  if (not_started) {
    WriteLine("HS/Link transfer did not start.  No files transfered.");
    LogLine("  NO FILE TRANSFER");
  } else {
    WriteLine("Successful conclusion to PALVO session.");
  }
  LogLine("END SESSION");
  if (!mail_received) WriteLine("No mail was uploaded from remote.");
  FinishFiling(mail_received);
}
