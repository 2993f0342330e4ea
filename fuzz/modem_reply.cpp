// The modem's replies as the call-out path reads them: InitializeModem's
// wait for "OK" and the dial reply gathering. The input's parts (cut at
// kPartMarker) are the modem's answers to PALVO's commands in turn, each
// sent when a command's carriage return arrives. Once the parts are used up
// an initialisation gets no answer and a dial "NO CARRIER". The first byte
// of the input: bit 0 has Escape pressed before the first dial.
//
// Beyond not crashing: the modem is initialised at most three times and at
// most 14 numbers are dialled.
#include <cstdint>
#include <deque>
#include <string>

#include "common/fuzz_machine.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "session/callout_path.h"
#include "state/session_state.h"

namespace {

struct Modem {
  std::deque<std::string> answers;
  std::string command;
  int inits = 0;
  int dials = 0;

  void OnByte(machine::ScriptLine& line, uint8_t b) {
    if (b != '\r') {
      command.push_back(static_cast<char>(b));
      return;
    }
    // A modem takes a command from its "AT": bytes sent while a call was up
    // (a caller's wake-up byte just before the carrier went) are not part
    // of the next one.
    const size_t at = command.find("AT");
    if (at == std::string::npos) {
      command.clear();
      return;
    }
    const bool dial = command.compare(at, 4, "ATDT") == 0;
    (dial ? dials : inits) += 1;
    command.clear();
    if (!answers.empty()) {
      line.PeerSends(answers.front());
      answers.pop_front();
    } else if (dial) {
      line.PeerSends("\r\nNO CARRIER\r\n");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  Modem modem;
  for (std::string_view part : fuzz::SplitParts(fuzz::Capped(data + 1, size - 1, 4000), 24))
    modem.answers.emplace_back(part);

  fuzz::BeginRun();
  testkit::CallNode("555-1234");
  State.HsLinkPath = "/nonexistent/palvo-fuzz/hslink";
  if (flags & 1) machine::keyboard::PushKeys("\x1b");
  machine::ScriptLine* line = fuzz::AttachScriptLine();
  // No carrier: after a CONNECT the caller finds the host gone at once.
  line->SetCarrier(false);
  line->on_receive = [&modem](machine::ScriptLine& l, uint8_t b) { modem.OnByte(l, b); };

  int code = fuzz::RunToExit([] { CallOutPath(); });
  FUZZ_CHECK(code == 0);
  FUZZ_CHECK(modem.inits >= 1 && modem.inits <= 3);
  FUZZ_CHECK(modem.dials <= 14);
  fuzz::EndRun();
  return 0;
}
