// Host mode reading a caller: arbitrary bytes from the line go through
// DetectCaller and HostSession (the CallerIdPacket, the requests, the
// verdict). The first input byte chooses the setting:
//   bit 0  listening is skipped: HostSession reads the bytes directly
//   bit 1  FILEOUT holds two files and MAILOUT a packet for 100/001
//   bits 5-7 all set: the carrier stays up (the session ends by its silence
//          limit, a long wait kept rare); otherwise it drops two seconds
//          after the call began, when the host has long read every byte
// The rest is what the caller sends, all of it at once.
//
// Beyond not crashing: the host never accepts (251 after its acknowledgement)
// a caller that did not send a configured address with its password, and
// greets only a caller whose first byte is the wake-up.
#include <cstdint>
#include <string>

#include "common/fuzz_machine.h"
#include "session/host_mode.h"
#include "session/wire.h"
#include "state/session_state.h"

namespace {

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view bytes = fuzz::Capped(data + 1, size - 1, 3000);

  fuzz::BeginRun();
  State.OwnAddress = "100/002";
  State.NodeCount = 3;
  State.NodeTable[1] = {"100/001", "555-1234", "SECRET"};
  State.NodeTable[2] = {"100/001", "555-1234", "OTHER"};  // the first entry of an address counts
  State.NodeTable[3] = {"100/003", "555-4321", ""};
  State.HsLinkPath = "/nonexistent/palvo-fuzz/hslink";  // the transfer never starts
  if (flags & 2) {
    fuzz::WriteHostFile("MAILOUT/FILEOUT/NODELIST.ZIP", "nodelist");
    fuzz::WriteHostFile("MAILOUT/FILEOUT/README.TXT", "readme");
    fuzz::WriteHostFile("MAILOUT/G0017001.100", std::string(3000, 'g'));
  }
  machine::ScriptLine* line = fuzz::AttachScriptLine();
  line->PeerSends(bytes);
  if ((flags & 0xE0) != 0xE0) line->DropCarrierAt(machine::Uptime() + 2.0);

  const bool listen = !(flags & 1);
  int code = fuzz::RunToExit([listen] {
    if (listen) DetectCaller();
    HostSession();
  });
  FUZZ_CHECK(code == 0 || code == 1);

  std::string sent = line->Sent();
  // Listening, a caller that opens with the wake-up byte is greeted first;
  // then the acknowledgement, then the verdict.
  size_t ack_at = 0;
  if (listen && !bytes.empty() && static_cast<uint8_t>(bytes[0]) == WakeUpByte) {
    FUZZ_CHECK(std::string_view(sent).substr(0, HostGreeting.size()) == HostGreeting);
    ack_at = HostGreeting.size();
  }
  const size_t verdict_at = listen ? ack_at + 1 : 0;
  if (listen && sent.size() > ack_at) FUZZ_CHECK(static_cast<uint8_t>(sent[ack_at]) == ProbeAckByte);
  if (sent.size() > verdict_at && static_cast<uint8_t>(sent[verdict_at]) == AcceptByte) {
    FUZZ_CHECK(Contains(bytes, std::string("100/001\x06SECRET")) ||
               Contains(bytes, std::string("100/003\x00", 8)));
  }
  // The configured password is compared, never shown or logged. (The
  // console drops CR, BEL and BS, so the caller's bytes are seen without.)
  std::string shown(bytes);
  std::erase_if(shown, [](char c) { return c == '\r' || c == 7 || c == 8; });
  if (!Contains(shown, "SECRET")) {
    FUZZ_CHECK(!Contains(fuzz::ConsoleText(), "SECRET"));
    FUZZ_CHECK(!Contains(fuzz::LogText(), "SECRET"));
  }
  fuzz::EndRun();
  return 0;
}
