// The per-node busy mark in MAILOUT: two sessions with the same node at the
// same time must not both send (and retire) the same packets.
#pragma once

#include <string>
#include <string_view>

enum class NodeMark {
  kTaken,    // held for the rest of the run (or not needed: there is no MAILOUT)
  kBusy,     // another session holds it
  kNotMade,  // it cannot be made (no permission on MAILOUT, ...): told on standard error
};

// Marks the node of NodeExtension busy for the rest of the run. A mark that
// cannot be made because there is no MAILOUT does not stop the session:
// there is nothing to send then. Any other failure is kNotMade, and the
// session sends no mail packets, as when it is busy: without the mark the
// same packets could go out twice.
NodeMark TakeNodeLock();
// The mark's DOS path: MAILOUT\BSY + node digits + "." + net digits.
std::string NodeLockPath();
// The mark's file name for a NodeExtension: BSY + the extension.
std::string NodeLockName(std::string_view node_extension);
