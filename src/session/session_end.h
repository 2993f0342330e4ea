// How a session ends when the line fails under it: the carrier is lost, the
// remote goes silent, a phase of the handshake lasts too long, or the modem
// will not take data. Each end writes a
// console line and a log line, hangs up where carrier is still up, and ends
// the program with exit code 0.
#pragma once

#include <string_view>

enum class SessionEnd { CarrierLost, Silence, PhaseTooLong, NotClearToSend };

[[noreturn]] void EndSession(SessionEnd why);

// After both ID packets are accepted: the transfer when either side has
// something to send, else "Both ends have no mail to deliver." and a hang-up.
// Each side decides alone with this one rule. Never returns.
[[noreturn]] void TransferOrHangUp(std::string_view opening_line);
