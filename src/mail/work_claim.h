// This run's claim on what its transfer stores in MAILWORK, which every line
// shares: other sessions' recovery leaves the files it names alone. Made
// before the transfer program starts; held by the program too and by this
// run until it ends.
#pragma once

#include <string_view>

namespace machine::dos {
class Claim;
}

// Makes the claim; the descriptor to hand to the transfer program (open for
// appending), or -1 when no claim could be made (no MAILWORK).
int TakeWorkClaim();
// The transfer program that shares the claim has ended: at the end of the run
// the claim file can go. Until then it stays for the program to hold.
void WorkClaimProgramEnded();
// This run has filed what its transfer stored: the claim ends now rather
// than at the end of the run (its file stays while the program may hold it).
void EndWorkClaim();
// Adds `name`, which this run is about to give a file in MAILWORK.
void ClaimWorkName(std::string_view name);
// This run's claim, null when it has none.
const machine::dos::Claim* OwnWorkClaim();
