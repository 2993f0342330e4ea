// Claims on the files that a transfer stores in a receive directory shared by
// several sessions at once. A claim is a file ".palvo-claim-..." in that
// directory's hidden state directory (state_files.h), held with flock(2) by the session and by the transfer program it starts;
// the program appends "<NAME>\n" for each file before the file gets that
// name. A claim whose lock nobody holds is stale: its session has ended.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "machine/dos/state_files.h"

namespace machine::dos {

// This process's claim. The lock holds until Release() or until the process
// and every child that inherited the descriptor have ended, however they end.
class Claim {
 public:
  Claim() = default;
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  // Makes and locks a new claim for `dos_dir` (its state directory is made
  // when missing); 0, or a DOS error (3: no such directory, 5: the state
  // directory cannot be made). The claim counts from now.
  int Make(std::string_view dos_dir);
  // The same, counting from `start` (tests: a session that began after the
  // files around it).
  int Make(std::string_view dos_dir, timespec start);
  // The descriptor, open for appending, to hand to a child; -1 without one.
  int Fd() const { return fd_; }
  // Appends "<name>\n" in one write; 0 or a DOS error.
  int Add(std::string_view name);
  // Ends the claim. With `remove` the file goes too; without, it stays for a
  // child that still holds the lock, and becomes stale when that one ends.
  void Release(bool remove = true);
  bool Held() const { return fd_ >= 0; }
  const std::string& HostPath() const { return host_; }

 private:
  int fd_ = -1;
  std::string host_;
};

// The live claims of other sessions in one directory, as seen at one moment.
class OtherClaims {
 public:
  // Looks at every claim in `dos_dir` except `own` (may be null). Stale
  // claims are removed on the way.
  static OtherClaims Survey(std::string_view dos_dir, const Claim* own);
  // Whether the file `name` in that directory may belong to a live session:
  // named in its claim, or given its name (the file's change time) after that
  // session's claim began, less a margin for coarse file-system clocks. The
  // second rule protects files of a transfer program that writes no names.
  // A file no longer there is taken too: its session has moved it on.
  bool MayHold(std::string_view name) const;
  int LiveCount() const { return live_; }

 private:
  std::string dos_dir_;
  std::unordered_set<std::string> names_;  // upper case
  int live_ = 0;
  bool start_unknown_ = false;  // a live claim whose start cannot be read
  timespec earliest_{};         // the earliest start of a live claim
};

}  // namespace machine::dos
