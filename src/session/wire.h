// The handshake between caller and host: its bytes (control_bytes.h), the
// texts of the reasons, the crash-call text, the two identification packets
// and the identify step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/control_bytes.h"
#include "session/link.h"
#include "state/session_state.h"

// "CQ" forty times.
std::string CrashCallText();

// What the caller shows when the host rejects it with `reason`.
std::string CallerRejectionText(uint8_t reason);
// What the host shows when the caller rejects it, and the log line that
// follows "REMOTE REJECTS OUR ID" (empty when there is none).
std::string HostRejectionText(uint8_t reason);
std::string HostRejectionLog(uint8_t reason);

// A packet as it goes out: pieces of fixed bytes (sent with PortSendChar)
// and texts (sent with SendText, which waits for clear-to-send first).
struct PacketPiece {
  bool text;
  std::string bytes;
};
using Packet = std::vector<PacketPiece>;

struct CallerId {
  uint8_t version = ProgramVersion;
  uint16_t serial = SerialNumber;
  std::string address;   // seven characters
  std::string password;  // 0..20 characters
  uint16_t mail_k = 0;
  PackedDateTime when{};
  std::vector<std::string> requests;  // each at most 13 characters
};

struct HostId {
  uint8_t version = ProgramVersion;
  uint16_t serial = SerialNumber;
  std::string address;
  uint16_t mail_k = 0;
  PackedDateTime when{};
};

Packet CallerIdPacket(const CallerId& id);
Packet HostIdPacket(const HostId& id);
// The bytes of a packet, in wire order.
std::vector<uint8_t> PacketBytes(const Packet& packet);
// Sends a packet piece by piece.
void SendPacket(const Packet& packet);

// Reading the fields both packets share, byte by byte with ReceiveByte.
uint16_t ReceiveWord();  // low byte first
std::string ReceiveChars(int count);
// The version, serial number and address that follow either packet's start
// byte: into RemoteVersion and RemoteSerial, the address returned.
std::string ReceiveIdentity();
// The oldest version of the other side's program that this one talks to.
constexpr uint8_t MinimumRemoteVersion = 2;
// Which side identifies the other: the caller its host, or the host its caller.
enum class Identifying { kHost, kCaller };
// Both sides' identify step: the other side's version, serial number and
// address read (ReceiveIdentity), shown and logged, and the remote rejected
// (a rejection row of the end table, never returns) when its version is below MinimumRemoteVersion.
// Returns the address as it came.
std::string IdentifyRemote(Identifying whom);
// Host mode: the caller's request count, then each request as a length byte
// and its characters; each is resolved (ResolveRemoteRequest) as it arrives.
void ReceiveRemoteRequests();
// How a version and a serial number are shown: PALVO-002 and 01993.
std::string VersionText(uint8_t version);
std::string SerialText(uint16_t serial);
