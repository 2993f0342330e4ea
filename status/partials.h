// The partial files kept in the receive directory (MAILWORK) for resuming:
// the transfer program's, and those the DOS transfer program keeps in each
// node's own directory below it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status/lock_holders.h"
#include "status/view.h"

namespace status {

// Every partial in the state directory of `dir` (MAILWORK's Linux directory). `nodes` are the
// addresses whose DOS receive directories are known by name; another one is
// reported under the key in its name.
std::vector<Partial> KeptPartials(const std::string& dir, const std::vector<std::string>& nodes,
                                  const LockHolders& locks);

// One of the transfer program's partials, `name` in `dir`: everything read
// of such a file goes through here, so that it follows how the transfer
// program keeps them. False when `name` is not one.
bool ReadHslinkPartial(const std::string& dir, const std::string& name, Partial* out);

}  // namespace status
