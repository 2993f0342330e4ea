// Files that earlier runs left in MAILWORK (a run stopped before it processed
// its transfer log, a log cut short) are filed by a later run by the rules of
// a fresh reception. The transfer program shows a file under an 8.3 name only
// once it is complete, so every such name in MAILWORK is a whole file.
#pragma once

#include <set>
#include <string>

#include "machine/dos/state_files.h"

// The list of files left in MAILWORK by design and reported once, in its
// state directory.
inline constexpr auto& kReportedListName = machine::dos::kReportedListName;

// What this run's transfer log did with names in MAILWORK.
struct LoggedReceptions {
  std::set<std::string> named;  // the names of the log's reception lines
  std::set<std::string> left;   // of these, left in MAILWORK by design
};

// Files the log did not name and no other live session claims are filed:
// console "Recovered [NAME] from an earlier session.", the filing lines, log
// "    RECOVERED: NAME". A file that stays (a duplicate, no free name) is
// reported once; while it stays unchanged later runs try again silently.
// True when a mail packet was filed into MAILIN.
bool RecoverStrandedFiles(const LoggedReceptions& logged = {});

