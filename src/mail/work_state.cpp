#include "mail/work_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "machine/dos/dos.h"
#include "machine/dos/state_dir.h"
#include "machine/dos/state_files.h"
#include "mail/mail_names.h"

namespace dos = machine::dos;

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A receive directory that a run of the DOS program holds (flock) is in use
// under its old path: it moves at a later start.
bool Held(const std::string& host) {
  const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

}  // namespace

std::string WorkStateFile(std::string_view name) {
  return MailWorkDir() + "\\" + dos::kStateDirName + "\\" + std::string(name);
}

std::string MoveOldWorkState() {
  const dos::Resolved work = dos::Resolve(MailWorkDir());
  if (work.error != dos::kOk || !work.exists) return {};  // named at start as a missing mail directory
  std::string problem;
  if (dos::MakeStateDir(work.host, &problem) != 0) return problem;
  (void)dos::MoveOldStateFiles(
      work.host,
      [&](const std::string& name) {
        if (StartsWith(name, dos::kReceiveAreaPrefix)) return !Held(work.host + "/" + name);
        return StartsWith(name, dos::kClaimPrefix) || name == dos::kRecoveryLockName ||
               name == dos::kReportedListName;
      },
      [](const std::string& old_host, const std::string& new_host) {
        const std::string name = new_host.substr(new_host.find_last_of('/') + 1);
        if (name == dos::kReportedListName) return dos::PrependOldLines(old_host, new_host);
        // The mark holds nothing: the one in place serves.
        if (name == dos::kRecoveryLockName) return unlink(old_host.c_str()) == 0;
        return false;
      });
  return {};
}
