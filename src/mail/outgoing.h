// What this side will send: the outgoing mail packets for the other system,
// the user's own file requests, and the files that a caller asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Lists the G, then the B packets for the other system in PALVO.OUT (appended
// after requested files when FileRequestCount > 0), sets HaveOutgoingMail and
// OutgoingMailK.
void ScanOutgoingMail();
// Call-out mode: reads the request lists for the node into FileRequests. At
// most MaxFileRequests lines are taken; a console line counts the rest.
void ScanLocalRequests();
// The requested names of one request list as ScanLocalRequests takes them:
// one a line, each cut to a FileRequestName; an empty list is one empty
// request. 0, or the DOS error that stopped the reading.
int ReadRequestList(std::string_view dos_path, std::vector<std::string>* names);
// Host mode: the caller's requests, taken one by one as the session reads
// them from the line. Every FILEOUT file that a request matches is listed in
// PALVO.OUT (started anew at the first match); FileRequestCount counts them.
void BeginRemoteRequests();
// Shows and logs the request, then lists its matches.
void ResolveRemoteRequest(std::string_view name);
// Closes the list and shows how many files were found.
void EndRemoteRequests();

// A requested name is only a wildcard pattern inside FILEOUT: one holding a
// drive or path separator, or an empty one, matches nothing.
bool RequestNameAllowed(std::string_view name);
