// Filing a received file out of MAILWORK: a mail packet into MAILIN under a
// free name, any other file into MAILIN\FILEIN. Used for the transfer log's
// reception lines and for what earlier runs left in MAILWORK alike.
#pragma once

#include <string>
#include <string_view>

#include "console/short_string.h"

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
// A received file by what it is: a mail packet (then `*mail_filed` is set
// once it is in MAILIN) or another file. False when it stayed in MAILWORK.
bool FileReceived(ShortString<12>& name, FilingReport& report, bool* mail_filed);

// Ends the program once what arrived is filed: exit code 2 with its console
// line when a mail packet was filed into MAILIN, else 0.
[[noreturn]] void FinishFiling(bool mail_filed);
