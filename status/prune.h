// Removal of old retired copies: the generation 2 packets that palvo keeps
// in MAILOUT after sending, and never removes by itself but by retiring the
// same name again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace status {

struct PruneResult {
  std::vector<std::string> removed;      // names, or those that would go with a dry run
  std::vector<std::string> busy_nodes;   // addresses whose busy mark another session holds: left alone
  std::vector<std::string> problems;     // what could not be done, and why
};

// Removes from MAILOUT (its DOS path MailOutDir(), Linux directory
// `mailout_host`) the G2/B2 copies of the configured nodes (State's node
// table) that became generation 2 `max_age` seconds or more before `now`
// (the time of their last rename, the file's status change time). Only
// regular files whose names match a node's G2/B2 pattern go, symbolic links
// never (nor what they point to); each node's files only while this holds
// its busy mark, so no session with the node runs meanwhile. `dry_run`
// removes nothing and takes no mark.
PruneResult PruneRetired(const std::string& mailout_host, int64_t now, int64_t max_age, bool dry_run);

}  // namespace status
