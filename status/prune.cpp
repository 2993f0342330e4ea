#include "status/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "mail/node_lock.h"
#include "state/session_state.h"
#include "status/mailout.h"

namespace status {

namespace {

// A retired copy as this looks at it: its own directory entry, never what a
// link points to.
bool OldRegularFile(int dir_fd, const std::string& name, int64_t before) {
  struct stat st;
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<int64_t>(st.st_ctime) <= before;
}

}  // namespace

PruneResult PruneRetired(const std::string& mailout_host, int64_t now, int64_t max_age, bool dry_run) {
  PruneResult result;
  // NodeExtension -> address, of the configured nodes only.
  std::map<std::string, std::string> nodes;
  for (int i = 1; i <= State.NodeCount; ++i) {
    const std::string address = State.NodeTable[i].Address.str();
    nodes.emplace(NodeExtensionOf(address), address);
  }
  const int dir_fd = open(mailout_host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir_fd < 0 ? nullptr : fdopendir(dup(dir_fd));
  if (!d) {
    result.problems.push_back("cannot read " + mailout_host + ": " + std::strerror(errno));
    if (dir_fd >= 0) close(dir_fd);
    return result;
  }
  const int64_t before = now - max_age;
  std::map<std::string, std::vector<std::string>> candidates;  // by NodeExtension
  while (dirent* e = readdir(d)) {
    const MailOutName what = ClassifyMailOutName(e->d_name);
    if (what.kind != MailOutKind::kRetired2 || !nodes.count(what.node_extension)) continue;
    if (OldRegularFile(dir_fd, e->d_name, before)) candidates[what.node_extension].emplace_back(e->d_name);
  }
  closedir(d);

  for (auto& [extension, names] : candidates) {
    machine::dos::FileLock mark;
    if (!dry_run) {
      // The same mark a session with the node takes, at the same path.
      State.NodeExtension = extension;
      const int error = mark.Acquire(NodeLockPath());
      if (error == machine::dos::kLockViolation) {
        result.busy_nodes.push_back(nodes[extension]);
        continue;
      }
      if (error != machine::dos::kOk) {
        result.problems.push_back("the busy mark of " + nodes[extension] + " cannot be made (DOS error " +
                                  std::to_string(error) + "): its copies are kept");
        continue;
      }
    }
    for (const std::string& name : names) {
      if (dry_run) {
        result.removed.push_back(name);
        continue;
      }
      // Looked at again under the mark: a session may have retired anew.
      if (!OldRegularFile(dir_fd, name, before)) continue;
      if (unlinkat(dir_fd, name.c_str(), 0) == 0) result.removed.push_back(name);
      else if (errno != ENOENT) result.problems.push_back("cannot remove " + name + ": " + std::strerror(errno));
    }
  }
  close(dir_fd);
  return result;
}

}  // namespace status
