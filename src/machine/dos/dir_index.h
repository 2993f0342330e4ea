// The DOS layer's index of directory names, for its other files: whoever
// creates or removes a file outside Rename and Erase keeps it up to date.
#pragma once

#include <cstdint>
#include <string>

namespace machine::dos::detail {

// How many times this process's DOS services have looked at the host file
// system for names (a status, a directory opened to be read), since it
// started: what a step costs, for the tests that bound it.
uint64_t HostLooks();
// Whether the index of the directory holding `host_path` is up to date now.
bool IndexFreshFor(const std::string& host_path);
// After this process created (or removed) `host_path`: the index follows
// when it was fresh before, else it is read anew at the next look.
void NoteFileChange(const std::string& host_path, bool was_fresh, bool created);
// Removes `host_path` and tells the index; true when it was removed.
bool RemoveNoted(const std::string& host_path);
// Whether the open `fd` is still the file named `host_path` (not replaced,
// not removed meanwhile).
bool SameFile(int fd, const std::string& host_path);

}  // namespace machine::dos::detail
