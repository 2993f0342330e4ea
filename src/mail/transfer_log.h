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

// The next name the free-name search tries: the sequence field (characters
// 3-5) read as a number (0 when it is none), raised by one, at least three
// digits; the whole cut to 12 characters.
std::string NextSequenceName(std::string_view name);

// Exit code 2 when a mail packet was filed into MAILIN, else 0.
[[noreturn]] void ProcessTransferLog();
