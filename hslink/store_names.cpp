#include "hslink/store_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hslink/partial.h"
#include "hslink/store_file.h"
#include "machine/dos/fold.h"
#include "machine/dos/link_rename.h"
#include "machine/dos/names.h"

namespace hslink {

NameIndex::NameIndex(std::string dir, std::string state, bool variants, int claim_fd)
    : dir_(std::move(dir)), state_(std::move(state)), variants_(variants), claim_fd_(claim_fd) {}

void NameIndex::ReadNamesAgain() {
  std::vector<std::string> ours;  // moved into the state directory at start already
  (void)ReadDir(&ours);
}

int NameIndex::ReadDir(std::vector<std::string>* ours) {
  DIR* d = opendir(dir_.c_str());
  if (!d) return errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A hidden file of ours there is nobody's name to refuse.
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(machine::dos::kHslinkPrefix, 0) == 0) ours->push_back(name);
      else names_.insert(machine::dos::UpperName(name));
    }
  }
  closedir(d);
  return 0;
}

int NameIndex::ReadState() {
  DIR* d = opendir(state_.c_str());
  if (!d) return errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(machine::dos::kHslinkPrefix, 0) == 0) hidden_.insert(name);
    }
  }
  closedir(d);
  return 0;
}

bool NameIndex::Seen(const std::string& upper) const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_.count(upper) > 0;
}

bool NameIndex::Taken(const std::string& name) const {
  const std::string upper = machine::dos::UpperName(name);
  struct stat st;
  return Seen(upper) || fstatat(AT_FDCWD, (dir_ + "/" + upper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool NameIndex::Hidden(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return hidden_.count(name) > 0;
}

void NameIndex::Forget(const std::string& hidden) {
  std::lock_guard<std::mutex> lock(mu_);
  hidden_.erase(hidden);
}

std::vector<std::string> NameIndex::HiddenNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {hidden_.begin(), hidden_.end()};
}

void NameIndex::Claim(const std::string& name) {
  if (claim_fd_ < 0) return;
  const std::string line = name + "\n";
  // One write, so that lines of several files never mix.
  if (write(claim_fd_, line.data(), line.size()) < 0) {
    // The claim is for the program that files what arrived; the file itself is sound.
  }
}

FileDone NameIndex::Name(uint32_t id, const std::string& temp, int fd, const std::string& wanted) {
  FileDone d;
  d.id = id;
  const std::string from = state_ + "/" + temp;
  for (int k = 0; k < 1000; ++k) {
    const std::string name = machine::dos::UpperName(k == 0 ? wanted : machine::dos::VariantName(wanted, k));
    if (k > 0 && name == machine::dos::UpperName(wanted)) break;  // variants ran out
    // Names seen in the directory are skipped; one taken since is found by
    // the rename, which never replaces.
    if (Seen(name)) {
      if (!variants_) break;
      continue;
    }
    Claim(name);
    const int err = machine::dos::RenameNoReplaceHost(from, dir_ + "/" + name);
    if (err == 0) {
      if (temp.rfind(kPartialPrefix, 0) == 0) RemoveIdentity(state_, temp);
      std::lock_guard<std::mutex> lock(mu_);
      names_.insert(name);
      d.ok = true;
      d.name = name;
      close(fd);
      return d;
    }
    if (err != EEXIST) {
      d.err = err;
      close(fd);
      return d;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_.insert(name);
    }
    if (!variants_) break;
    // Taken since the directory was read: other lines store files of the
    // same names into it (every sender numbers its packets from 1), so the
    // names they took meanwhile are read at once rather than found one
    // refused rename (and one claimed name) at a time.
    ReadNamesAgain();
  }
  d.refused = true;
  d.err = EEXIST;
  close(fd);
  return d;
}

}  // namespace hslink
