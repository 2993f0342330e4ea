// What is left of the user's request lists for the other system
// (MAILOUT\R0???<NodeExtension>) once a transfer has run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a transfer's log says of the files this side received, each named as
// the other side sent it (so as its requests were matched there).
struct ReceivedFiles {
  // Cut off ("E" or "L") and not received whole later in the same log.
  std::vector<std::string> cut_off;
  // Received whole ("H").
  std::vector<std::string> whole;
  // The line was lost during the transfer (an "l" or "L" line): the other
  // side may not have come to every file it had listed for this one.
  bool line_lost = false;
};

// Whether a request still waits for a file after a transfer. It does when a
// file it matches (by the wildcard rule of the other side's search) was cut
// off; and, after a lost line, when no file it matches arrived whole. A
// name the other side never matches (empty, or with ":", "\" or "/") does
// not wait, nor does a request only mail packets match.
bool RequestStillOpen(std::string_view request, const ReceivedFiles& received);

// After a transfer that ran: of each request list, only the requests that
// were sent in this call (FileRequests) and are still open are kept. A list
// left with none is deleted ("Deleted -> [name]"); another one is kept
// ("Kept -> [name]", log "    KEPT: name"), written anew with only those
// requests when it had others.
void SettleRequestLists(const ReceivedFiles& received);
