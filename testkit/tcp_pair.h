// Both ends of a loopback TCP connection, as palvo-answer hands a call on.
#pragma once

namespace testkit {

// sv[0] the accepted end, sv[1] the connecting one; false (nothing left
// open) when the connection cannot be made.
bool TcpPair(int sv[2]);

}  // namespace testkit
