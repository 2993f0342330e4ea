#include "mail/filing.h"

#include <optional>
#include <set>

#include "console/console.h"
#include "console/text.h"
#include "machine/dos/dos.h"
#include "machine/dos/fold.h"
#include "mail/mail_names.h"
#include "state/activity_log.h"

namespace dos = machine::dos;

namespace {

// Failures here stop the program as a failure of the log's processing.
constexpr char kPlace[] = "ProcessTransferLog";
// How many sequence numbers a three-character field can hold (000-999).
constexpr int kSequenceCount = 1000;

}  // namespace

std::string NextSequenceName(std::string_view name) {
  std::string head(name.substr(0, 2));
  std::string field(name.size() > 2 ? name.substr(2, 3) : std::string_view{});
  std::string tail(name.size() > 5 ? name.substr(5) : std::string_view{});
  int32_t number = TextToInt(field);
  if (number < 0 || number >= kSequenceCount) number = 0;
  return Cut(head + ZeroPad(IntToText((number + 1) % kSequenceCount), 3) + tail, 12);
}

void FilingReport::Say(std::string_view line) { WriteLine(line); }
void FilingReport::Log(std::string_view text) { LogLine(text); }

// Finds a name that is free in MAILIN (and in MAILWORK, where another file
// of this transfer not yet processed may bear it) and moves the packet into
// MAILIN under it. The console names the steps as a rename within MAILWORK
// and a move; the file goes in one rename, so that it never bears a second
// name in MAILWORK that a failed move would leave there.
//
// The names are looked at in one reading of each directory, not one lookup
// each: a host that takes many calls at once gathers many packets of the
// same names in MAILIN (every sender numbers its packets from 1), and the
// search walks past all of them.
//
// Sessions on other lines file into the same directories at the same time:
// a name found free may be taken before the move. Renames never replace,
// so such a move fails with the packet still where it was, and the search
// goes on from the next name with MAILIN read again. A rename
// refused for another reason (a read-only MAILIN) is the input/output stop;
// the packet stays in MAILWORK.
bool FileReceivedPacket(ShortString<12>& entry_name, FilingReport& report) {
  const ShortString<12> arrival = entry_name;  // the packet's name in MAILWORK
  ShortString<12> shown = entry_name;          // the name the console gave it last
  const std::string work = MailWorkDir() + "\\";
  const std::string in = MailInDir() + "\\";
  std::set<std::string> tried = {entry_name.str()};
  std::optional<dos::DirNames> in_names(std::in_place, MailInDir());
  std::optional<dos::DirNames> work_names;  // read when first needed
  auto taken = [&](const std::string& name) {
    const std::string key = dos::UpperName(name);
    if (in_names->Has(key)) return true;
    if (name == arrival.str()) return false;
    if (!work_names) work_names.emplace(MailWorkDir());
    return work_names->Has(key);
  };
  auto next_or_give_up = [&]() {
    entry_name = NextSequenceName(entry_name);
    if (tried.insert(entry_name.str()).second) return true;
    entry_name = arrival;
    report.Say("No free name for [" + entry_name + "] in MAILIN; left in MAILWORK.");
    report.Log("    NO FREE NAME: " + entry_name);
    return false;
  };
  while (true) {
    while (taken(entry_name)) {
      report.Say("Already exists [" + entry_name + "]");
      if (!next_or_give_up()) return false;
    }
    if (entry_name.str() != shown.str()) {
      report.Say("Rename [" + shown + "] -> [" + entry_name + "]");
      shown = entry_name;
    }
    report.Say("Moving [" + entry_name + "] -> " + MailInDir());
    // The name was just found free in MAILIN in any letter case.
    int error = dos::RenameToFreeName(work + arrival, in + entry_name);
    if (error == dos::kAccessDenied && dos::LastRenameFoundNameTaken()) {
      // What counts in MAILWORK is this transfer's files not yet filed,
      // which stay as they were read: only MAILIN is read again.
      in_names.emplace(MailInDir());
      if (!next_or_give_up()) return false;
      continue;
    }
    IoCheck(error, kPlace);
    return true;
  }
}

bool FileReceivedFile(const std::string& name, FilingReport& report) {
  report.Say("Moving [" + name + "] -> " + FileInDir());
  // An empty name names no file (it would name the directory itself).
  int error = name.empty() ? dos::kFileNotFound
                           : dos::Rename(MailWorkDir() + "\\" + name, FileInDir() + "\\" + name);
  if (error == dos::kOk) return true;
  report.Say("Duplicate -> [" + name + "]");
  report.Log("    DUPLICATE: " + name);
  return false;
}

bool FileReceived(ShortString<12>& name, FilingReport& report, bool* mail_filed) {
  if (!IsMailPacket(name)) return FileReceivedFile(name, report);
  if (!FileReceivedPacket(name, report)) return false;
  *mail_filed = true;
  return true;
}

void FinishFiling(bool mail_filed) {
  if (mail_filed) {
    WriteLine("Mail really was uploaded from remote system.  Exit Errorlevel 2.");
    Finish(2);
  }
  Finish(0);
}
