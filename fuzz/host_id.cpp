// Call-out mode reading the host: after a scripted CONNECT and the host's
// greeting, the answer to the caller's first probe is arbitrary bytes (the
// probe acknowledgement, the HostIdPacket or a rejection, and whatever
// follows). The first input byte chooses the setting:
//   bit 1  the caller has a packet to send and two file requests
//   bits 5-7 all set: the carrier stays up (the session ends by its silence
//          limit, a long wait kept rare); otherwise it drops two seconds
//          after the answer came
// The rest is the host's answer, all of it at once.
//
// Beyond not crashing: the caller accepts (251 after its CallerIdPacket) only
// a host that identified itself with the address it called.
#include <cstdint>
#include <string>

#include "common/fuzz_machine.h"
#include "machine_setup.h"
#include "mail/mail_names.h"
#include "session/callout_mode.h"
#include "session/wire.h"
#include "state/session_state.h"

namespace {

// The far end: a modem that connects at the first dial, then a host that
// greets the caller and answers its first probe with the fuzz input.
struct FarEnd {
  std::string answer;
  bool carrier_stays = false;
  bool online = false;
  std::string command;
  bool greeted = false;
  bool answered = false;

  void OnByte(machine::ScriptLine& line, uint8_t b) {
    if (!online) {
      if (b != '\r') {
        command.push_back(static_cast<char>(b));
        return;
      }
      line.PeerSends(command + "\r\r\nCONNECT 38400\r\n");
      online = true;
      line.SetCarrier(true);
      return;
    }
    if (b == WakeUpByte && !greeted) {
      greeted = true;
      line.PeerSends("Welcome\r\n");
    } else if (b == ProbeByte && !answered) {
      answered = true;
      line.PeerSends(answer);
      if (!carrier_stays) line.DropCarrierAt(machine::Uptime() + 2.0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  FarEnd far;
  far.answer = std::string(fuzz::Capped(data + 1, size - 1, 3000));
  far.carrier_stays = (flags & 0xE0) == 0xE0;

  fuzz::BeginRun();
  testkit::CallNode("555-1234");
  State.HsLinkPath = "/nonexistent/palvo-fuzz/hslink";  // the transfer never starts
  FormNodeExtension();
  size_t requests_length = 0;
  if (flags & 2) {
    State.HaveOutgoingMail = true;
    State.OutgoingMailK = 3;
    State.FileRequestCount = 2;
    State.FileRequests[1] = "NODELIST.ZIP";
    State.FileRequests[2] = "*.TXT";
    requests_length = 2 + 12 + 5;
  }
  machine::ScriptLine* line = fuzz::AttachScriptLine();
  line->SetCarrier(false);
  line->on_receive = [&far](machine::ScriptLine& l, uint8_t b) { far.OnByte(l, b); };

  int code = fuzz::RunToExit([] { CallOutSession(); });
  FUZZ_CHECK(code == 0);

  // The caller's packet: 248, version, serial, address, password, mail
  // size, date and time, request count and requests.
  const std::string sent = line->Sent();
  const size_t packet_at = sent.find(static_cast<char>(CallerIdByte));
  if (packet_at != std::string::npos) {
    const size_t verdict_at = packet_at + 1 + 1 + 2 + 7 + 1 + 6 + 2 + 4 + 1 + requests_length;
    if (sent.size() > verdict_at && static_cast<uint8_t>(sent[verdict_at]) == AcceptByte)
      FUZZ_CHECK(far.answer.find("100/002") != std::string::npos);
  }
  fuzz::EndRun();
  return 0;
}
