// The hidden state directory of a directory that receives files (what it
// holds is listed in state_files.h), and the move of the state files that
// earlier versions kept in the directory itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace machine::dos {

// The state directory's Linux path below the directory `dir_host`.
std::string StateDirHost(const std::string& dir_host);

// Makes the state directory of `dir_host` when it is missing, with the
// reach its files have (0755 less the umask), and makes its entry durable.
// 0, or errno with `*problem` naming the path and the reason (ENOTDIR: a
// file of that name stands in the way).
int MakeStateDir(const std::string& dir_host, std::string* problem);

// What to do with an old state file whose name is taken in the state
// directory: given both Linux paths, it may merge the old one into the new
// one, or remove it when the new one stands for it; true when the old one is
// dealt with, false to leave it where it is (nothing is lost either way).
using TakenRule = std::function<bool(const std::string& old_host, const std::string& new_host)>;

// Moves every entry of `dir_host` whose name `ours` accepts into the state
// directory under the same name, never replacing one there (`taken` decides
// then). A move is one rename: a stop in the middle leaves each file in one
// place or the other, and the next start moves the rest. Both directories
// are synced when something moved. The number of entries left in place.
int MoveOldStateFiles(const std::string& dir_host, const std::function<bool(const std::string& name)>& ours,
                      const TakenRule& taken);
// The same for the entries `names`, already known to be there.
int MoveOldStateFiles(const std::string& dir_host, const std::vector<std::string>& names, const TakenRule& taken);

// Writes all of `text` to `fd` (short writes and EINTR retried); false on
// an error. For the state files written whole.
bool WriteAllTo(int fd, const std::string& text);

// Makes the entries of the directory `dir_host` durable; 0 or errno.
int SyncDirHost(const std::string& dir_host);

// A TakenRule for files of lines: the new file becomes the old one's lines
// followed by its own (so an entry written later still comes later), under
// the new file's flock; then the old one goes.
bool PrependOldLines(const std::string& old_host, const std::string& new_host);

}  // namespace machine::dos
