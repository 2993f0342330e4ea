// Recovery of the receive directory when a transfer starts: the hidden
// files an earlier version kept in the directory itself are moved into its
// state directory, files an earlier run had completed and recorded but not yet named are named (roll
// forward), and what stopped transfers left that nobody can use is removed
// (the sweep).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hslink/record.h"
#include "hslink/store_names.h"

namespace hslink {

// A partial file nobody takes up again is removed after this long (seconds).
inline constexpr int64_t kPartialAge = 7 * 24 * 3600;

// A file that an earlier run had completed and recorded but not yet named.
struct RecoveredFile {
  std::string name;  // its final name
  std::string sent_name;
  uint64_t size = 0;
};

// Moves the hidden files of ours `names` that stand in the receive directory
// `dir` itself into its state directory (which must exist), under the same
// name. When the name
// is taken there: an old record's entries go before the new one's; of two
// partials of one name, both the start of the same file, the longer stays;
// an identity file there stands for the old one (its name is the identity's
// digest). Anything else stays where it is. The number of files left.
int MoveOldFiles(const std::string& dir, const std::vector<std::string>& names);

// `dir` below is the state directory.
// Names the files the record holds whose temporary files are still in `dir`
// (each added to `*recovered` when that is given); an entry whose file is
// not what it says is taken back. Returns the recorded files still to be
// named, which the sweep must leave alone.
std::set<std::string> RollForward(const std::string& dir, ReceivedRecord* record, NameIndex* names,
                                  std::vector<RecoveredFile>* recovered);
// Removes temporary files nobody works on that cannot be resumed, and
// partials (with their identity files) nobody took up within kPartialAge.
// Files another transfer holds and those in `pending` are left alone.
void Sweep(const std::string& dir, NameIndex* names, const std::set<std::string>& pending, int64_t now);

}  // namespace hslink
