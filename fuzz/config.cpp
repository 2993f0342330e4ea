// PALVO.CNF: arbitrary bytes read as the configuration, then checked.
#include <cstdint>
#include <string>

#include "common/fuzz_machine.h"
#include "state/configuration.h"
#include "state/session_state.h"

namespace {

bool IsAddress(const std::string& a) {
  if (a.size() != 7 || a[3] != '/') return false;
  for (size_t i : {0, 1, 2, 4, 5, 6})
    if (a[i] < '0' || a[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Capped(data, size, 64 * 1024);
  fuzz::BeginRun();
  fuzz::WriteHostFile("MAILER/PALVO.CNF", text);
  std::string verdict;
  int code = fuzz::RunToExit([&] {
    verdict = CheckConfiguration(ReadConfiguration());
  });
  // The file is there and readable: reading it never stops the program.
  FUZZ_CHECK(code == -1);
  // At least one node entry (the end is tested after each line), never more
  // than the table holds.
  FUZZ_CHECK(State.NodeCount >= 1 && State.NodeCount <= MaxNodes);
  FUZZ_CHECK(!State.WorkFile.IsOpen());
  if (verdict.empty()) {
    // A configuration that is let through can be used as it stands.
    FUZZ_CHECK(State.ComPort >= 1 && State.ComPort <= 4);
    FUZZ_CHECK(State.BaudRate > 0);
    FUZZ_CHECK(IsAddress(State.OwnAddress.str()));
  } else {
    FUZZ_CHECK(verdict.rfind("PALVO.CNF line ", 0) == 0);
  }
  fuzz::EndRun();
  return 0;
}
