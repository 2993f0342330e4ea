// Host mode: the answering side of a mail session.
#pragma once

// Listens 1.5 seconds for a PALVO probe or a KALEVRO signature; returns only
// when a PALVO caller has been acknowledged.
void DetectCaller();
// Reads and judges the caller's ID packet, answers with the host's, waits for
// the caller's verdict, then runs the transfer or hangs up. Never returns.
[[noreturn]] void HostSession();
