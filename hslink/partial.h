// Partial files and who they belong to. A cut-off reception stays in the
// receive directory as a partial, named after the file's identity (who sent
// it, the name it was sent under, its size and time), so that the next offer
// of the same file finds it. The name holds a digest of the sender and the
// sent name; beside each partial an identity file holds that identity
// exactly, and a partial is taken up again only by the identity its file
// names: never by another sender, nor by one that merely shares the digest.
#pragma once

#include <cstdint>
#include <string>

#include "hslink/record.h"
#include "machine/dos/state_files.h"

namespace hslink {

// What the names of partial files, and of their identity files, begin with
// (both in the receive directory's state directory, see state_files.h).
inline constexpr auto& kPartialPrefix = machine::dos::kHslinkPartialPrefix;
inline constexpr auto& kIdentityPrefix = machine::dos::kHslinkIdentityPrefix;

// The partial file's name for a file: fixed by what the sender said of it.
std::string PartialName(const FileIdentity& id);
// The identity file that goes with a partial of that name, and back.
std::string IdentityName(const std::string& partial);
std::string PartialOf(const std::string& identity);

// `dir` below is the state directory that holds the partials.
// Writes the identity file for `partial` in `dir`; 0 or errno.
int WriteIdentity(const std::string& dir, const std::string& partial, const FileIdentity& id);
// Makes a written identity file durable; 0 or errno.
int SyncIdentity(const std::string& dir, const std::string& partial);
// Reads it back; false when it is missing or not one.
bool ReadIdentity(const std::string& dir, const std::string& partial, FileIdentity* id);
// Removes it (a partial that is named, emptied for another file, or removed).
void RemoveIdentity(const std::string& dir, const std::string& partial);

bool SameIdentity(const FileIdentity& a, const FileIdentity& b);

}  // namespace hslink
