#include "status/partials.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "hslink/partial.h"
#include "hslink/store.h"
#include "machine/dos/state_dir.h"
#include "machine/dos/state_files.h"
#include "machine/dosbox/dosbox.h"

namespace status {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
  }
  return names;
}

// Where the state directory's files are below MAILWORK, as shown.
std::string BelowWork(const std::string& name) { return std::string(machine::dos::kStateDirName) + "/" + name; }

// What the DOS transfer program kept for the node of `area` (a directory in
// MAILWORK's state directory `state`): every ordinary file there.
void ReadDosArea(const std::string& state, const std::string& area, const std::string& node, const LockHolders& locks,
                 std::vector<Partial>* out) {
  const std::string area_host = state + "/" + area;
  // The area is locked while a run of the program uses it.
  const bool in_use = locks.Holder(area_host) != 0;
  for (const std::string& name : Entries(area_host)) {
    struct stat st;
    if (lstat((area_host + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Partial p;
    p.program = "DOS";
    p.node = node;
    p.file = name;
    p.kept_as = BelowWork(area + "/" + name);
    p.bytes = static_cast<uint64_t>(st.st_size);
    p.changed = st.st_mtime;
    p.removed_at = st.st_mtime + machine::dosbox::kReceiveAreaKeepSeconds;
    p.in_use = in_use;
    out->push_back(p);
  }
}

}  // namespace

bool ReadHslinkPartial(const std::string& dir, const std::string& name, Partial* out) {
  if (!StartsWith(name, hslink::kPartialPrefix)) return false;
  struct stat st;
  if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->program = "hslink";
  // Who sent it and under which name is in its identity file; a partial
  // without one is never taken up again, and is shown without a sender.
  hslink::FileIdentity id;
  if (hslink::ReadIdentity(dir, name, &id)) {
    out->node = id.peer;
    out->file = id.sent_name;
    out->size = id.size;
  } else {
    out->node.clear();
    out->file.clear();
    out->size = 0;
  }
  out->kept_as = BelowWork(name);
  out->bytes = static_cast<uint64_t>(st.st_size);
  out->changed = st.st_mtime;
  out->removed_at = st.st_mtime + hslink::kPartialAge;
  return true;
}

std::vector<Partial> KeptPartials(const std::string& dir, const std::vector<std::string>& nodes,
                                  const LockHolders& locks) {
  std::vector<Partial> found;
  const std::string state = machine::dos::StateDirHost(dir);
  for (const std::string& name : Entries(state)) {
    Partial p;
    if (ReadHslinkPartial(state, name, &p)) {
      // A transfer that works on a partial holds its lock.
      p.in_use = locks.Holder(state + "/" + name) != 0;
      found.push_back(p);
      continue;
    }
    if (!StartsWith(name, machine::dosbox::kReceiveAreaPrefix)) continue;
    std::string node = name.substr(sizeof machine::dosbox::kReceiveAreaPrefix - 1);
    for (const std::string& address : nodes)
      if (machine::dosbox::ReceiveAreaName(address) == name) node = address;
    ReadDosArea(state, name, node, locks, &found);
  }
  return found;
}

}  // namespace status
