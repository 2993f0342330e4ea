// The per-node busy mark in MAILOUT: two sessions with the same node at the
// same time must not both send (and retire) the same packets.
#pragma once

#include <string>
#include <string_view>

// Marks the node of NodeExtension busy for the rest of the run. False when
// another session holds the mark. A mark that cannot be made at all (no
// MAILOUT) does not stop the session: there is nothing to send then.
bool TakeNodeLock();
// The mark's DOS path: MAILOUT\BSY + node digits + "." + net digits.
std::string NodeLockPath();
// The mark's file name for a NodeExtension: BSY + the extension.
std::string NodeLockName(std::string_view node_extension);
