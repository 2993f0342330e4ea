/*
 * Attaches the scripted line and arms after_exit_ to reopen its port.
 */
#include "machine_setup.h"
#include "palvo_fixture.h"

machine::ScriptLine* PalvoTest::AttachScriptLine(int port) {
  machine::ScriptLine* line = testkit::AttachScriptLine(port);
  after_exit_ = [port] { testkit::ReopenPort(port); };
  return line;
}
