// Link primitives: the small blocking operations both session roles are built of.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "session/end_table.h"
#include "session/limits.h"

// Ends the run as the row of `why` in the end table says (console and log
// lines, bytes to the remote, the hang-up, the exit code); `details` fill its
// texts. Of a row with a pause, the steps after it.
[[noreturn]] void EndSession(SessionEnd why, std::initializer_list<std::string_view> details = {});
// Of a row with a pause, the steps before it: what is done at once, before
// the rest of the row is known.
void StartSessionEnd(SessionEnd why);

// Starts a phase of the handshake now: from here on ReceiveByte also ends
// the session once PhaseLimit seconds have passed, bytes or no bytes.
void BeginPhase();
// Takes the next byte into State.RxChar. Ends the session (console line, log
// line, hang-up where carrier is still up, exit code 0) when carrier is lost,
// the remote stays silent for SilenceLimit seconds, or the phase begun last
// has lasted PhaseLimit seconds.
void ReceiveByte();
void Disconnect();
[[noreturn]] void AwaitRemoteEnd();
void AwaitClearToSend();
void SendText(std::string_view text);
void SendDateTime();
void ReceiveDateTime(std::string_view label);
// A single byte with PortSendChar; a dead transmitter ends the session.
void SendByte(uint8_t byte);

struct PackedDateTime {
  uint16_t Time;
  uint16_t Date;
};
struct UnpackedDateTime {
  int year, month, day, hour, minute, second;
};
PackedDateTime PackDateTime(const UnpackedDateTime& t);
UnpackedDateTime UnpackDateTime(PackedDateTime p);
// The machine clock's date and time, packed.
PackedDateTime PackedNow();
