// Request lists: arbitrary R0 files for the node to be called, read by
// ScanLocalRequests. The input holds up to four lists, cut at kPartMarker;
// a list for another node lies beside them and must never be read.
#include <cstdint>
#include <string>

#include "common/fuzz_machine.h"
#include "driver/session_state.h"
#include "mail/outgoing.h"

namespace {

constexpr char kOtherNodeRequest[] = "OTHERNOD.ZIP";

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Capped(data, size, 64 * 1024);
  auto lists = fuzz::SplitParts(input, 4);
  fuzz::BeginRun();
  State.NodeExtension = "077.123";
  for (size_t i = 0; i < lists.size(); ++i)
    fuzz::WriteHostFile("MAILOUT/R000" + std::to_string(i + 1) + "077.123", lists[i]);
  fuzz::WriteHostFile("MAILOUT/R0009078.123", std::string(kOtherNodeRequest) + "\r\n");

  int code = fuzz::RunToExit([] { ScanLocalRequests(); });
  FUZZ_CHECK(code == -1);
  FUZZ_CHECK(!State.WorkFile.IsOpen());
  // Every list gives at least one request (an empty one is an empty
  // request); no more than the table holds are kept.
  FUZZ_CHECK(State.FileRequestCount >= lists.size() && State.FileRequestCount <= MaxFileRequests);
  const std::string console = fuzz::ConsoleText();
  // One console line per request kept (requests hold no line ends).
  FUZZ_CHECK(CountOf(console, "\n.FR -> [") == State.FileRequestCount);
  if (input.find(kOtherNodeRequest) == std::string_view::npos) {
    for (int i = 1; i <= State.FileRequestCount; ++i) FUZZ_CHECK(State.FileRequests[i] != kOtherNodeRequest);
  }
  // The lists are read, never changed.
  for (size_t i = 0; i < lists.size(); ++i)
    FUZZ_CHECK(fuzz::ReadWholeFile("MAILOUT/R000" + std::to_string(i + 1) + "077.123") == lists[i]);
  fuzz::EndRun();
  return 0;
}
