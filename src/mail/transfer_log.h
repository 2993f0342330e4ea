// Turns the transfer program's log PALVO.TMP into file operations: received
// packets are filed into MAILIN, other received files moved to MAILIN\FILEIN,
// sent packets retired through their generation digit. Ends the program.
#pragma once

#include <string>
#include <string_view>

#include "console/short_string.h"

// The file name of a log line: the path starts at the character before the
// first ":" and ends at the first space after it; its last component is the
// name (the last 12 characters, then everything up to each "\" or "/" removed).
std::string CutEntryName(std::string_view line);

// `name` with its second character (the generation digit) replaced by `digit`.
std::string Generation(std::string_view name, char digit);

// The next name the free-name search tries: the sequence field (characters
// 3-5) read as a number (0 when it is none), raised by one, at least three
// digits; after 999 comes 000.
std::string NextSequenceName(std::string_view name);

// Where the filing of a received file reports: console lines and activity
// log lines. The plain report writes them at once.
class FilingReport {
 public:
  virtual ~FilingReport() = default;
  virtual void Say(std::string_view line);
  virtual void Log(std::string_view text);
};

// A received mail packet lying in MAILWORK as `name` is filed into MAILIN
// under a name free in MAILIN and MAILWORK (the name is changed in place).
// Every sequence number is tried, wrapping from 999 to 000, before it is left
// in MAILWORK; false then.
bool FileReceivedPacket(ShortString<12>& name, FilingReport& report);
// Any other received file is moved into FILEIN, never replacing a file
// there; false when it stayed in MAILWORK as a duplicate.
bool FileReceivedFile(const std::string& name, FilingReport& report);

// Exit code 2 when a mail packet was filed into MAILIN, else 0. After the
// log's own lines, files that earlier runs left in MAILWORK are filed too.
[[noreturn]] void ProcessTransferLog();
