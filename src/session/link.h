// Link primitives: the small blocking operations both session roles are built of.
#pragma once

#include <cstdint>
#include <string_view>

// A session gives up on a silent remote after this long (carrier still up).
constexpr double SilenceLimit = 60.0;
// Each phase of the handshake (waiting for a packet, reading it, waiting for
// a verdict or for the remote's end byte) ends within this long, however
// busy the line: twice the silence limit, so a silent remote is reported as
// silent, and room for the largest caller packet (100 requests) at 300 bps.
constexpr double PhaseLimit = 120.0;
// Disconnect waits at most this long for the carrier to drop.
constexpr double CarrierDropLimit = 10.0;

// How a session ends when the line fails under it: the carrier is lost, the
// remote goes silent, a phase of the handshake lasts too long, or the modem
// will not take data. Each end writes a console line and a log line, hangs up
// where carrier is still up, and ends the program with exit code 0.
enum class SessionEnd { CarrierLost, Silence, PhaseTooLong, NotClearToSend };
[[noreturn]] void EndSession(SessionEnd why);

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
