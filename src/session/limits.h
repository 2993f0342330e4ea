// How long a session waits on its remote and its modem.
#pragma once

// A session gives up on a silent remote after this long (carrier still up).
constexpr double SilenceLimit = 60.0;
// Each phase of the handshake (waiting for a packet, reading it, waiting for
// a verdict or for the remote's end byte) ends within this long, however
// busy the line: twice the silence limit, so a silent remote is reported as
// silent, and room for the largest caller packet (100 requests) at 300 bps.
constexpr double PhaseLimit = 120.0;
// Disconnect waits at most this long for the carrier to drop.
constexpr double CarrierDropLimit = 10.0;
