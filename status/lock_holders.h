// Who holds a lock on a file, read from the kernel's table of locks
// (/proc/locks), so that looking takes no lock and never stands in the way
// of a session that wants one.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

namespace status {

class LockHolders {
 public:
  // Reads the table once; `table` is its path (tests give their own).
  explicit LockHolders(const std::string& table = "/proc/locks");
  // Whether the table could be read at all.
  bool Known() const { return known_; }
  // The process holding a flock or record lock on the file at `host_path`:
  // its pid, 0 when nobody holds one, -1 when that cannot be told.
  int Holder(const std::string& host_path) const;

 private:
  bool known_ = false;
  // (device, inode) of each locked file -> the process that holds it.
  std::map<std::pair<dev_t, ino_t>, int> held_;
};

// A process's command line, its arguments separated by spaces and control
// characters shown as "?"; empty when the process is gone.
std::string CommandLineOf(int pid);

}  // namespace status
