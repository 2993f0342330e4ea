// Link primitives: the small blocking operations both session roles are built of.
#pragma once

#include <cstdint>
#include <string_view>

// A session gives up on a silent remote after this long (carrier still up).
constexpr double SilenceLimit = 60.0;
// Disconnect waits at most this long for the carrier to drop.
constexpr double CarrierDropLimit = 10.0;

// Takes the next byte into State.RxChar. Ends the session (console line, log
// line, hang-up where carrier is still up, exit code 0) when carrier is lost
// or the remote stays silent for SilenceLimit seconds.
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
