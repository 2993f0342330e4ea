// Request lists: arbitrary R0 files for the node to be called, read by
// ScanLocalRequests. The input holds up to four lists, cut at kPartMarker;
// a list for another node lies beside them and must never be read. A fifth
// part, when there is one, says what the transfer did with the received
// files, one a line: a status ("H" whole, "E" or "L" cut off, "l" a send
// cut off) and a name; SettleRequestLists then keeps or deletes the lists.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fuzz_machine.h"
#include "mail/outgoing.h"
#include "mail/request_lists.h"
#include "state/session_state.h"

namespace {

constexpr char kOtherNodeRequest[] = "OTHERNOD.ZIP";
constexpr size_t kLists = 4;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ListPath(size_t i) { return "MAILOUT/R000" + std::to_string(i + 1) + "077.123"; }

ReceivedFiles ReadOutcome(std::string_view text) {
  ReceivedFiles received;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const std::string name(line.substr(1));
    switch (line[0]) {
      case 'H': received.whole.push_back(name); break;
      case 'L': received.line_lost = true; received.cut_off.push_back(name); break;
      case 'E': received.cut_off.push_back(name); break;
      case 'l': received.line_lost = true; break;
      default: break;
    }
  }
  return received;
}

// Whether `kept` (a list written anew: CR LF lines) holds only requests of
// `before`, in their order.
bool IsPartOf(const std::string& kept, const std::vector<std::string>& before) {
  size_t next = 0;
  for (size_t at = 0; at < kept.size();) {
    const size_t end = kept.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string line = kept.substr(at, end - at);
    while (next < before.size() && before[next] != line) ++next;
    if (next == before.size()) return false;
    ++next;
    at = end + 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Capped(data, size, 64 * 1024);
  auto parts = fuzz::SplitParts(input, kLists + 1);
  const bool settle = parts.size() > kLists;
  std::vector<std::string_view> lists(parts.begin(), parts.begin() + std::min(parts.size(), kLists));
  fuzz::BeginRun();
  State.NodeExtension = "077.123";
  for (size_t i = 0; i < lists.size(); ++i) fuzz::WriteHostFile(ListPath(i), lists[i]);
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
  for (size_t i = 0; i < lists.size(); ++i) FUZZ_CHECK(fuzz::ReadWholeFile(ListPath(i)) == lists[i]);

  if (settle) {
    std::vector<std::vector<std::string>> before(lists.size());
    for (size_t i = 0; i < lists.size(); ++i)
      FUZZ_CHECK(ReadRequestList("C:\\" + ListPath(i), &before[i]) == 0);
    code = fuzz::RunToExit([&] { SettleRequestLists(ReadOutcome(parts[kLists])); });
    FUZZ_CHECK(code == -1);
    // Each list is gone, kept as it was, or written anew with some of its
    // own requests; nothing else is left in MAILOUT.
    const std::vector<std::string> left = fuzz::ListHostDir("MAILOUT");
    for (const std::string& name : left)
      FUZZ_CHECK(name == "R0009078.123" || (name.size() == 12 && name.rfind("R000", 0) == 0));
    for (size_t i = 0; i < lists.size(); ++i) {
      const std::string name = ListPath(i).substr(sizeof "MAILOUT/" - 1);
      if (std::find(left.begin(), left.end(), name) == left.end()) continue;
      const std::string kept = fuzz::ReadWholeFile(ListPath(i));
      FUZZ_CHECK(kept == lists[i] || (!kept.empty() && IsPartOf(kept, before[i])));
    }
    FUZZ_CHECK(fuzz::ReadWholeFile("MAILOUT/R0009078.123") == std::string(kOtherNodeRequest) + "\r\n");
    const std::string settled = fuzz::ConsoleText().substr(console.size());
    FUZZ_CHECK(CountOf(settled, "Deleted -> [") + CountOf(settled, "Kept -> [") == lists.size());
  }
  fuzz::EndRun();
  return 0;
}
