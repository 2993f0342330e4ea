// The status of a home read as palvo reads its settings: KVPATH for the
// home (a DOS path), PALVO_DRIVE_<L> for the drives, PALVO.CNF for the mail
// drive and the nodes.
#pragma once

#include <cstdint>
#include <string>

#include "status/view.h"

namespace status {

// Reads KVPATH and PALVO.CNF into the session state, as palvo does at its
// start. False with the reason in `*problem` when there is no home to show;
// `*refusal` is what palvo would refuse in PALVO.CNF (empty when nothing).
bool LoadHome(std::string* problem, std::string* refusal);

// Everything the view shows of the loaded home at `now`. `lock_table` is
// the kernel's table of locks (tests give their own).
HomeStatus ReadHome(int64_t now, const std::string& lock_table = "/proc/locks");

}  // namespace status
