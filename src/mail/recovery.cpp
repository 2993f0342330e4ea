#include "mail/recovery.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/short_string.h"
#include "machine/dos/claim.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"
#include "mail/filing.h"
#include "mail/mail_names.h"
#include "mail/work_claim.h"
#include "mail/work_state.h"
#include "state/activity_log.h"

namespace dos = machine::dos;

namespace {

// How long a session waits for another one's recovery to end. Recovery only
// renames, so it is short; a session that still finds the mark taken leaves
// the work to the one that holds it.
constexpr double kRecoveryLockWaitSeconds = 3;

// A file as it was when it was reported: a new file of the same name (other
// size or time) is reported again.
struct Seen {
  std::string name;
  uint32_t size = 0;
  int64_t mtime = 0;
  bool operator==(const Seen&) const = default;
};

Seen SeenOf(const dos::SearchRec& found) { return {found.name, found.size, found.mtime}; }

std::string WorkFile(std::string_view name) { return MailWorkDir() + "\\" + std::string(name); }

// The mark of the one session recovering at a time, and the list of the
// files already reported as left in MAILWORK, in its state directory.
std::string RecoveryLockFile() { return WorkStateFile(dos::kRecoveryLockName); }
std::string ReportedListFile() { return WorkStateFile(kReportedListName); }

// One line per file: name, size, modification time.
std::vector<Seen> ReadReported() {
  std::vector<Seen> list;
  dos::TextFile file;
  if (file.Reset(ReportedListFile()) != dos::kOk) return list;
  while (!file.Eof()) {
    std::string line;
    if (file.ReadLn(line) != dos::kOk) break;
    std::istringstream fields(line);
    Seen seen;
    if (fields >> seen.name >> seen.size >> seen.mtime) list.push_back(seen);
  }
  (void)file.Close();
  return list;
}

// Losing the list costs only a second report of the files on it, so a list
// that cannot be written is no reason to stop.
void WriteReported(const std::vector<Seen>& list) {
  if (list.empty()) {
    (void)dos::Erase(ReportedListFile());
    return;
  }
  dos::TextFile file;
  if (file.Rewrite(ReportedListFile()) != dos::kOk) return;
  for (const Seen& seen : list)
    if (file.WriteLn(seen.name + " " + std::to_string(seen.size) + " " + std::to_string(seen.mtime)) != dos::kOk)
      break;
  (void)file.Close();
}

bool Contains(const std::vector<Seen>& list, const Seen& seen) {
  return std::find(list.begin(), list.end(), seen) != list.end();
}

// The lines of a file reported before, kept back: they are shown only when
// the file could be filed this time.
class HeldReport : public FilingReport {
 public:
  void Say(std::string_view line) override { lines_.emplace_back(true, std::string(line)); }
  void Log(std::string_view text) override { lines_.emplace_back(false, std::string(text)); }
  void Replay(FilingReport& to) const {
    for (const auto& [console, text] : lines_) console ? to.Say(text) : to.Log(text);
  }

 private:
  std::vector<std::pair<bool, std::string>> lines_;
};

bool TakeRecoveryLock(dos::FileLock& lock) {
  const double until = machine::Uptime() + kRecoveryLockWaitSeconds;
  bool state_made = false;
  while (true) {
    int error = lock.Acquire(RecoveryLockFile());
    if (error == dos::kOk) return true;
    // The state directory is made at start; one removed since is made again.
    if (error == dos::kPathNotFound && !state_made) {
      state_made = true;
      if (MoveOldWorkState().empty()) continue;
    }
    if (error != dos::kLockViolation || machine::Uptime() >= until) return false;
    machine::Idle();
  }
}

// Files one stranded file; true when it left MAILWORK. `seen` becomes what
// lies in MAILWORK when it stayed (a packet may have been renamed there).
bool Recover(const dos::SearchRec& found, FilingReport& report, Seen* seen, bool* mail_filed) {
  report.Say("Recovered [" + found.name + "] from an earlier session.");
  ShortString<12> name = found.name;
  const bool filed = FileReceived(name, report, mail_filed);
  report.Log("    RECOVERED: " + name);
  seen->name = name.str();
  return filed;
}

}  // namespace

bool RecoverStrandedFiles(const LoggedReceptions& logged) {
  dos::FileLock lock(dos::FileLock::File::kKept);
  const bool recovering = TakeRecoveryLock(lock);
  // What this run's transfer stored has been filed, or is left by design and
  // goes on the list below under the same lock: its claim ends here, so that
  // a session recovering while this one ends does not count it as live.
  EndWorkClaim();
  if (!recovering) return false;
  // The files first, then the claims: a transfer program names a file in its
  // claim before the file appears, so every file listed here that belongs to
  // a live session is in the claims read after.
  std::vector<dos::SearchRec> files = dos::FindFiles(WorkFile("*.*"), dos::kAttrArchive);
  dos::OtherClaims others = dos::OtherClaims::Survey(MailWorkDir(), OwnWorkClaim());
  const std::vector<Seen> reported = ReadReported();
  std::vector<Seen> still_reported;  // the list to keep: files still there
  bool mail_filed = false;
  FilingReport direct;
  for (const dos::SearchRec& found : files) {
    Seen seen = SeenOf(found);
    if (logged.named.count(found.name)) {
      if (logged.left.count(found.name) || Contains(reported, seen)) still_reported.push_back(seen);
      continue;
    }
    const bool known = Contains(reported, seen);
    if (others.MayHold(found.name)) {
      if (known) still_reported.push_back(seen);
      continue;
    }
    if (!known) {
      if (!Recover(found, direct, &seen, &mail_filed)) still_reported.push_back(seen);
      continue;
    }
    HeldReport held;
    if (Recover(found, held, &seen, &mail_filed))
      held.Replay(direct);
    else
      still_reported.push_back(seen);
  }
  if (still_reported != reported) WriteReported(still_reported);
  return mail_filed;
}


