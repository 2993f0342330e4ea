#include "mail/filing.h"

#include <set>

#include "console/console.h"
#include "console/text.h"
#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "mail/work_claim.h"
#include "state/activity_log.h"

namespace dos = machine::dos;

namespace {

// Failures here stop the program as a failure of the log's processing.
constexpr char kPlace[] = "ProcessTransferLog";
// How many sequence numbers a three-character field can hold (000-999).
constexpr int kSequenceCount = 1000;

bool FileThere(const std::string& path) {
  return !dos::FindFiles(path, dos::kAttrArchive).empty();
}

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

// Finds a name that is free in MAILIN (and in MAILWORK, so that the rename
// there cannot collide with a file of this transfer not yet processed),
// renames the packet to it within MAILWORK and moves it into MAILIN.
//
// Sessions on other lines file into the same directories at the same time:
// a name found free may be taken before the rename. Renames never replace,
// so such a rename fails with the packet still where it was, and the search
// goes on from the next name. A rename refused for another reason (a
// read-only MAILIN) is the input/output stop; the packet stays in MAILWORK.
bool FileReceivedPacket(ShortString<12>& entry_name, FilingReport& report) {
  ShortString<12> current = entry_name;  // the packet's name in MAILWORK
  const std::string work = MailWorkDir() + "\\";
  const std::string in = MailInDir() + "\\";
  std::set<std::string> tried = {entry_name.str()};
  auto taken = [&](const std::string& name) {
    return FileThere(in + name) || (name != current.str() && FileThere(work + name));
  };
  auto next_or_give_up = [&]() {
    entry_name = NextSequenceName(entry_name);
    if (tried.insert(entry_name.str()).second) return true;
    entry_name = current;
    report.Say("No free name for [" + entry_name + "] in MAILIN; left in MAILWORK.");
    report.Log("    NO FREE NAME: " + entry_name);
    return false;
  };
  while (true) {
    while (taken(entry_name)) {
      report.Say("Already exists [" + entry_name + "]");
      if (!next_or_give_up()) return false;
    }
    if (entry_name.str() != current.str()) {
      report.Say("Rename [" + current + "] -> [" + entry_name + "]");
      // Named in this run's claim first, so that no other session's
      // recovery takes the file under its new name.
      ClaimWorkName(entry_name);
      int error = dos::Rename(work + current, work + entry_name);
      if (error == dos::kAccessDenied && dos::LastRenameFoundNameTaken()) {
        if (!next_or_give_up()) return false;
        continue;
      }
      IoCheck(error, kPlace);
      current = entry_name;
    }
    report.Say("Moving [" + entry_name + "] -> " + MailInDir());
    int error = dos::Rename(work + entry_name, in + entry_name);
    if (error == dos::kAccessDenied && dos::LastRenameFoundNameTaken()) {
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
