// The last call with each node, read from the end of PALVO.LOG.
//
// Every run of palvo begins its part of the log with an empty line. A call
// is known by its first entries: the caller logs "<node> CONNECT ...",
// "<node> UNREACHABLE ...", "NODE BUSY [<node>]" or "NODE MARK FAILED
// [<node>]"; the host "INCOMING PALVO CALL", then "  REMOTE <node>  PALVO-...".
// How it ended is the last entry without indentation after those ("END
// SESSION" after a transfer, "DISCONNECT [NOTHING TO DO]", a refusal,
// "CARRIER LOST" ...); the entries of four spaces count the files.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "status/view.h"

namespace status {

// The last call with every node named in `text`: whole lines of a PALVO.LOG
// from a run's empty line on (or from the log's start), keyed by the address
// as logged.
std::map<std::string, LastCall> LastCallsIn(std::string_view text);

// The last calls with `nodes` in the log at `host_path`, read from its end
// back until every node has one, the start is reached, or `limit` bytes were
// read. False when the log cannot be read (a missing log is an empty one).
inline constexpr uint64_t kLogReadLimit = 64u << 20;
bool LastCalls(const std::string& host_path, const std::set<std::string>& nodes, std::map<std::string, LastCall>* out,
               uint64_t limit = kLogReadLimit);

// A log stamp "mm-dd-yy hh:mm:ss" (the year less 1900, so 12-25-126) as local
// time; false when `stamp` is not one.
bool StampTime(std::string_view stamp, int64_t* when);

}  // namespace status
