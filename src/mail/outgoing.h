// What this side will send: the outgoing mail packets for the other system,
// the user's own file requests, and the files that a caller asks for.
#pragma once

#include <string>
#include <string_view>

// Lists the G, then the B packets for the other system in PALVO.OUT (appended
// after requested files when FileRequestCount > 0), sets HaveOutgoingMail and
// OutgoingMailK.
void ScanOutgoingMail();
// Call-out mode: reads the request lists for the node into FileRequests. At
// most MaxFileRequests lines are taken; a console line counts the rest.
void ScanLocalRequests();
// Host mode: reads the caller's request count and names from the line and
// lists every matching FILEOUT file in PALVO.OUT; FileRequestCount counts them.
void ResolveRemoteRequests();

// A requested name is only a wildcard pattern inside FILEOUT: one holding a
// drive or path separator, or an empty one, matches nothing.
bool RequestNameAllowed(std::string_view name);
