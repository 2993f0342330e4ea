// Turns the transfer program's log PALVO.TMP into file operations: received
// packets are filed into MAILIN, other received files moved to MAILIN\FILEIN,
// sent packets retired through their generation digit. Ends the program.
#pragma once

#include <string>
#include <string_view>

// The file name of a log line: the path starts at the character before the
// first ":" and ends at the first space after it; its last component is the
// name (the last 12 characters, then everything up to each "\" or "/" removed).
std::string CutEntryName(std::string_view line);

// `name` with its second character (the generation digit) replaced by `digit`.
std::string Generation(std::string_view name, char digit);

// Exit code 2 when a mail packet was filed into MAILIN, else 0. After the
// log's own lines, files that earlier runs left in MAILWORK are filed too.
[[noreturn]] void ProcessTransferLog();
