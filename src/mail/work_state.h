// MAILWORK's hidden state directory as PALVO uses it: the DOS path of its
// files, and the move at start of the state files that earlier versions kept
// in MAILWORK itself (every kind is listed in machine/dos/state_files.h).
#pragma once

#include <string>
#include <string_view>

// MailDrive\MAILWORK\.palvo\<name>.
std::string WorkStateFile(std::string_view name);

// Makes the state directory when missing and moves PALVO's own kinds into it
// from MAILWORK (claims, the recovery mark, the reported list, the DOS
// program's receive directories), each under its name. When the name is
// taken there: the old reported list's lines go before the new one's, an old
// recovery mark goes; anything else stays where it is, as does a receive
// directory that a run holds. Empty, or what stands in the way of the state
// directory.
std::string MoveOldWorkState();
