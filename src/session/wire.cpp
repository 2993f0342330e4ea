/*
 * Builds the ID packets of both sides and reads the fields that come back. A packet is put
 * together first as a list of pieces, then sent by SendPacket or flattened by PacketBytes. The
 * receiving functions must be called in the order of the packet's fields, because nothing on the
 * line marks where a field starts. They all read through ReceiveByte, so they overwrite
 * State.RxChar, and a failing line ends the run instead of returning an error.
 */
#include "session/wire.h"

#include "console/console.h"
#include "console/text.h"
#include "mail/outgoing.h"
#include "state/activity_log.h"

std::string CrashCallText() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "CQ";
  return text;
}

std::string CallerRejectionText(uint8_t reason) {
  switch (reason) {
    case ReasonNotConfigured: return "Host not configured to accept calls from your node.";
    case ReasonPassword: return "Host rejects password.";
    case ReasonVersion: return "Host rejects our version of PALVO.";
    case ReasonDate: return "Host rejects our system date.";
    case ReasonDiskSpace: return "Host out of disk space.";
    default: return "Rejected by host for unknown reason [#" + IntToText(reason) + "]";
  }
}

// There is no case for ReasonPassword, as the host's packet carries no password; that code gets
// the text for unknown reasons with its number.
std::string HostRejectionText(uint8_t reason) {
  switch (reason) {
    case ReasonNotConfigured: return "Remote rejects our net/node address.";
    case ReasonVersion: return "Remote rejects our version of PALVO.";
    case ReasonDate: return "Remote rejects our system date.";
    case ReasonDiskSpace: return "Remote out of disk space.";
    default: return "Rejected by remote for unknown reason [#" + IntToText(reason) + "]";
  }
}

std::string HostRejectionLog(uint8_t reason) {
  switch (reason) {
    case ReasonNotConfigured: return "REMOTE REJECTS OUR ID";
    case ReasonVersion: return "REMOTE REJECTS OUR VERSION";
    case ReasonDate: return "REMOTE REJECTS SYSTEM DATE";
    case ReasonDiskSpace: return "REMOTE OUT OF DISK SPACE";
    // An empty result makes the log step in the RemoteRejectedOurId row write nothing.
    default: return "";
  }
}

namespace {

// Keeps the low eight bits. Built with a count, the string holds a zero byte as a real character.
std::string Byte(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
// Low byte first, as ReceiveWord reads it: 0x1234 becomes 34 12.
std::string Word(unsigned v) { return Byte(v) + Byte(v >> 8); }
std::string When(PackedDateTime t) { return Word(t.Time) + Word(t.Date); }

}  // namespace

Packet CallerIdPacket(const CallerId& id) {
  Packet p;
  p.push_back({false, Byte(CallerIdByte) + Byte(id.version) + Word(id.serial)});
  // The address has no length byte and the reader takes seven characters, so it must be exactly
  // that long. The password does carry its length, which has to fit in one byte.
  p.push_back({true, id.address + Byte(id.password.size()) + id.password});
  p.push_back({false, Word(id.mail_k) + When(id.when) + Byte(id.requests.size())});
  for (const std::string& request : id.requests) p.push_back({true, Byte(request.size()) + request});
  return p;
}

// Opens with AcceptByte, so the packet is itself the acceptance of the caller; a rejection has
// RejectByte in that place.
Packet HostIdPacket(const HostId& id) {
  Packet p;
  p.push_back({false, Byte(AcceptByte) + Byte(id.version) + Word(id.serial)});
  p.push_back({true, id.address});
  p.push_back({false, Word(id.mail_k) + When(id.when)});
  return p;
}

// Gives the same bytes in the same order as SendPacket, without the text marks.
std::vector<uint8_t> PacketBytes(const Packet& packet) {
  std::vector<uint8_t> bytes;
  for (const PacketPiece& piece : packet)
    for (char c : piece.bytes) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

void SendPacket(const Packet& packet) {
  for (const PacketPiece& piece : packet) {
    // Text pieces wait for clear to send through SendText; the others go straight to SendByte.
    if (piece.text) {
      SendText(piece.bytes);
    } else {
      for (char c : piece.bytes) SendByte(static_cast<uint8_t>(c));
    }
  }
}

uint16_t ReceiveWord() {
  ReceiveByte();
  // The low byte is saved before the second read overwrites RxChar.
  uint16_t low = State.RxChar;
  ReceiveByte();
  return static_cast<uint16_t>(low | State.RxChar << 8);
}

// A count of 0 reads nothing. Callers may pass State.RxChar, since the count is copied before the
// loop changes it.
std::string ReceiveChars(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    ReceiveByte();
    text.push_back(static_cast<char>(State.RxChar));
  }
  return text;
}

std::string ReceiveIdentity() {
  ReceiveByte();
  State.RemoteVersion = State.RxChar;
  State.RemoteSerial = ReceiveWord();
  return ReceiveChars(7);
}

namespace {

// How each side speaks of the other while identifying it, as the DOS program
// words it (the caller puts two spaces before "SN", the host one).
struct IdentifyTexts {
  std::string_view shown_as;  // the console line's opening, up to the address
  std::string_view serial_gap;
  std::string_view log_label;  // the log line's word for the other side
  SessionEnd version_rejected;
};

// Indexed by the value of Identifying, so the rows must keep that order.
constexpr IdentifyTexts kIdentifyTexts[] = {
    // Identifying::kHost
    {"Host identified as", "  ", "HOST", SessionEnd::HostVersionRejected},
    // Identifying::kCaller
    {"Remote system identified as", " ", "REMOTE", SessionEnd::CallerVersionRejected},
};

}  // namespace

std::string IdentifyRemote(Identifying whom) {
  const IdentifyTexts& texts = kIdentifyTexts[static_cast<int>(whom)];
  std::string address = ReceiveIdentity();
  std::string version = VersionText(State.RemoteVersion);
  std::string serial = SerialText(State.RemoteSerial);
  // The address comes from the line: shown with control characters masked,
  // so the other side cannot forge console or log lines with it.
  WriteLine(std::string(texts.shown_as) + " [" + ShownName(address) + "] running [" + version + "]" +
            std::string(texts.serial_gap) + "SN [" + serial + "]");
  LogLine("  " + std::string(texts.log_label) + " " + ShownName(address) + "  " + version + "  SN " + serial);
  // Checked after the console and log lines, so a rejected remote is still on record. EndSession
  // does not return, and the unread rest of the packet is dropped while waiting for EndByte.
  if (State.RemoteVersion < MinimumRemoteVersion) EndSession(texts.version_rejected);
  // Returned as received, without masking, because HostSession compares it with the configured
  // addresses.
  return address;
}

void ReceiveRemoteRequests() {
  ReceiveByte();
  // Saved because reading the requests overwrites RxChar. With 0 requests the begin and end calls
  // are still made.
  int requests = State.RxChar;
  BeginRemoteRequests();
  for (int i = 0; i < requests; ++i) {
    ReceiveByte();
    ResolveRemoteRequest(ReceiveChars(State.RxChar));
  }
  EndRemoteRequests();
}

// Version 7 gives "PALVO-007"; serial 42 gives "00042", and five digits hold the largest serial,
// 65535.
std::string VersionText(uint8_t version) { return "PALVO-" + ZeroPad(IntToText(version), 3); }
std::string SerialText(uint16_t serial) { return ZeroPad(IntToText(serial), 5); }

