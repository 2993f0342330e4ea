// Call-out mode: the calling side of a mail session.
#pragma once

// Longest wait for the modem's reply to a dial command; a modem that says
// nothing at all for this long counts as one failed try.
constexpr double DialReplyLimit = 120.0;

// Dials the node, wakes and probes the host, plays the caller's side of the
// handshake, then runs the transfer or hangs up. Never returns.
[[noreturn]] void CallOutSession();
