// How a far end turns a call away after the connection is made: it sends
// this line (or nothing) and hangs up. The virtual modem waits a short while
// after the connection for the far end's answer (S9) and reports BUSY when
// the call ends there, with no bytes or with this line; palvo-answer sends it
// to callers while every line is busy.
#pragma once

#include <string_view>

namespace machine::modem {

inline constexpr std::string_view kBusyLine = "BUSY\r\n";

}  // namespace machine::modem
