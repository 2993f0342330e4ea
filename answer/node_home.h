// The node's home directory and the per-line homes made inside it.
//
// Every line n gets <home>/LINE<n>, which PALVO sees as KVPATH\LINE<n>. It
// holds links to the node's PALVO.CNF and PALVO.LOG, so all lines read one
// configuration and append to one log, while PALVO.OUT and PALVO.TMP, which
// each session writes for itself, stay apart.
#pragma once

#include <string>

namespace answer {

// "LINE<n>".
std::string LineDirName(int line);
// The DOS path of line n's home below `kvpath` (KVPATH is written without a
// trailing backslash; an empty one is the root of the current drive).
std::string LineKvpath(const std::string& kvpath, int line);

// The Linux directory of an existing DOS directory: the drive's directory
// from PALVO_DRIVE_<L> (C: defaults to the working directory), then each
// component matched without regard to letter case.
bool HostDirOfDosPath(const std::string& dos_path, std::string* host, std::string* error);

// The name of the entry in `dir` that equals `name` without regard to letter
// case (an exact match first); empty when there is none.
std::string FindNoCase(const std::string& dir, const std::string& name);

// Makes sure <home>/LINE<n> exists and links to the node's PALVO.CNF and
// PALVO.LOG (the log is created empty when the node has none yet). Refuses,
// rather than replaces, a plain file standing where a link belongs.
bool PrepareLineHome(const std::string& home, int line, std::string* error);

// Takes line n for one call: makes <home>/LINE<n> when missing and locks it
// (flock on the directory, dropped by the kernel however the holder ends).
// The lock's descriptor; kLineHomeBusy when another holds it,
// kLineHomeFailed with `error` set when it cannot be made or locked.
constexpr int kLineHomeBusy = -1;
constexpr int kLineHomeFailed = -2;
int LockLineHome(const std::string& home, int line, std::string* error);

}  // namespace answer
