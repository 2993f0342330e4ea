// The bytes of the handshake between caller and host: its control bytes
// and the reasons a rejection gives.
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint8_t WakeUpByte = 3;
constexpr uint8_t ProbeByte = 254;
constexpr uint8_t ProbeAckByte = 249;
constexpr uint8_t KalevroSignatureByte = 22;
constexpr uint8_t ForeignAckByte = 6;
constexpr uint8_t CallerIdByte = 248;
constexpr uint8_t AcceptByte = 251;
constexpr uint8_t RejectByte = 252;
constexpr uint8_t EndByte = 255;

// The host's first bytes. A PALVO caller opens with WakeUpByte and waits for
// the host to send something; a caller of another kind opens otherwise and
// hears nothing from this side, so that it reaches the other mailer as it
// came (the line keeps what was read before the first send).
constexpr std::string_view HostGreeting = "\r\nPALVO\r\n";

constexpr uint8_t ReasonNotConfigured = 1;
constexpr uint8_t ReasonPassword = 2;
constexpr uint8_t ReasonVersion = 4;
constexpr uint8_t ReasonDate = 8;
constexpr uint8_t ReasonDiskSpace = 9;
