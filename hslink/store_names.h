// The receive directory's names as the store knows them: the visible ones
// (upper case), for refusing a taken name early and for picking a free
// variant, and this program's hidden files, for recovery and the sweep;
// and the final naming of a complete file. The worker names files while
// the line's thread asks, so the index has a lock of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hslink {

// What became of a complete file handed to the store.
struct FileDone {
  uint32_t id = 0;
  bool ok = false;
  bool refused = false;  // name taken and variants not allowed
  int err = 0;           // errno when not ok
  std::string name;      // final name when ok
};

class NameIndex {
 public:
  // `dir`: the receive directory, which holds the final names; `state`: its
  // state directory, which holds this program's hidden files. `variants`: a
  // taken name is stored under a free variant. `claim_fd`: where each final
  // name is written before the rename (-1: nowhere).
  NameIndex(std::string dir, std::string state, bool variants, int claim_fd);

  // Reads the directory; 0 or errno. `*ours` gets the hidden files of ours
  // standing in it (an earlier version's, to be moved into the state
  // directory before ReadState).
  int ReadDir(std::vector<std::string>* ours);
  // Reads the state directory; 0 or errno.
  int ReadState();
  // Whether a name is taken (any letter case): known, or standing in the directory.
  bool Taken(const std::string& name) const;
  // Whether a hidden file of ours is known to stand in the state directory.
  bool Hidden(const std::string& name) const;
  // One is gone.
  void Forget(const std::string& hidden);
  // All of them as they stand now, in order.
  std::vector<std::string> HiddenNames() const;
  // Gives a complete file its final name (a variant when taken); `fd` is its
  // open, locked descriptor, closed once it is named.
  FileDone Name(uint32_t id, const std::string& temp, int fd, const std::string& wanted);
  bool variants() const { return variants_; }

 private:
  // Whether an upper-case name is known to stand in the directory.
  bool Seen(const std::string& upper) const;
  // Adds the names standing in the directory now.
  void ReadNamesAgain();
  void Claim(const std::string& name);

  const std::string dir_;
  const std::string state_;
  const bool variants_;
  const int claim_fd_;
  mutable std::mutex mu_;
  std::set<std::string> names_;   // upper-case visible names in the directory
  std::set<std::string> hidden_;  // files of ours in the state directory, as written
};

}  // namespace hslink
