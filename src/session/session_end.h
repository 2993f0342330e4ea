// How a session ends when the line fails under it: the carrier is lost, the
// remote goes silent, or the modem will not take data. Each end writes a
// console line and a log line, hangs up where carrier is still up, and ends
// the program with exit code 0.
#pragma once

enum class SessionEnd { CarrierLost, Silence, NotClearToSend };

[[noreturn]] void EndSession(SessionEnd why);
