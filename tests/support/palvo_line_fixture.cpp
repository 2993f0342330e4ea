// The scripted serial line of the test machine (kept apart so that tests
// without a serial port do not need the driver).
#include "machine/pc/pc.h"
#include "palvo_fixture.h"
#include "serial/serial.h"

machine::ScriptLine* PalvoTest::AttachScriptLine(int port) {
  auto line = std::make_unique<machine::ScriptLine>();
  machine::ScriptLine* raw = line.get();
  machine::pc::Reset();
  SerialResetForTest();
  SerialInit();
  machine::pc::InstallComPort(port, std::move(line), machine::UartKind::k16550A);
  PortSetLine(static_cast<uint8_t>(port), 38400, 0, 8, 1);
  PortOpen(static_cast<uint8_t>(port), 4096, true);
  after_exit_ = [port] {
    SerialInit();
    PortOpen(static_cast<uint8_t>(port), 4096, true);
  };
  cleanup_ = [] {
    SerialResetForTest();
    machine::pc::Reset();
  };
  return raw;
}
