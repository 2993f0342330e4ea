// The transfer log: EntryName cutting on every line, then ProcessTransferLog
// on an arbitrary PALVO.TMP over a small drive. The input's parts (cut at
// kPartMarker): PALVO.TMP, then the names of files to put in MAILWORK,
// MAILIN, MAILOUT and MAILIN\FILEIN, one per line.
//
// Beyond not crashing: no file is lost or overwritten. Each file put on the
// drive has contents of its own; afterwards each of those contents is found
// exactly once, except for the two kinds the processing deletes on purpose
// (packet generations in MAILOUT and the request lists for the node).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fuzz_machine.h"
#include "console/text.h"
#include "host_files.h"
#include "machine/dos/dos.h"
#include "machine/dos/state_files.h"
#include "mail/transfer_log.h"
#include "state/session_state.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlaces[] = {"MAILWORK", "MAILIN", "MAILOUT", "MAILIN/FILEIN"};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Each "h" line deletes generation 2 of its packet and moves the others up
// one, so a packet named in several such lines may be gone in the end.
bool DeletedOnPurpose(const std::string& place, const std::string& name) {
  if (place != "MAILOUT") return false;
  if (name.size() >= 2 && (name[0] == 'G' || name[0] == 'B') && name[1] >= '0' && name[1] <= '2') return true;
  return machine::dos::MatchPattern("R0???077.123", name);
}

// Where each content lies on the drive: relative paths ("MAILIN/X.ZIP"),
// the activity log and the transfer log left out.
std::map<std::string, std::vector<std::string>> ContentsOnDrive() {
  std::map<std::string, std::vector<std::string>> seen;
  std::error_code ec;
  const fs::path root = fuzz::DriveRoot();
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    // The program's own files: its logs, the recovery lock's file, which
    // stays, and the list of files left in MAILWORK on purpose.
    const std::string state = std::string("MAILWORK/") + machine::dos::kStateDirName + "/";
    if (rel == "MAILER/PALVO.LOG" || rel == "MAILER/PALVO.TMP" || rel == state + machine::dos::kRecoveryLockName ||
        rel == state + machine::dos::kReportedListName)
      continue;
    seen[testkit::ReadWholeFile(it->path().string())].push_back(rel);
  }
  return seen;
}

// The directories a file may be found in afterwards: a received file moves
// out of MAILWORK into MAILIN or FILEIN; a sent packet is renamed within
// MAILOUT; nothing else moves.
bool MayEndIn(const std::string& place, const std::string& name, const std::string& rel) {
  const std::string dir = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  if (place == "MAILWORK") return dir == "MAILWORK" || dir == "MAILIN" || dir == "MAILIN/FILEIN";
  if (place == "MAILOUT") return dir == "MAILOUT";
  return rel == (place.empty() ? name : place + "/" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Capped(data, size, 16 * 1024);
  auto parts = fuzz::SplitParts(input, 5);

  for (std::string_view line : Lines(parts[0])) {
    std::string name = CutEntryName(line);
    FUZZ_CHECK(name.size() <= 12);
    FUZZ_CHECK(name.find_first_of("\\/") == std::string::npos);
    FUZZ_CHECK(line.find(name) != std::string_view::npos);
  }

  fuzz::BeginRun();
  State.NodeExtension = "077.123";
  fuzz::WriteHostFile("MAILER/PALVO.TMP", parts[0]);
  struct Placed {
    std::string place, name, content;
  };
  std::vector<Placed> placed;
  std::set<std::string> taken;
  for (size_t p = 1; p < parts.size(); ++p) {
    const std::string place = kPlaces[p - 1];
    for (std::string_view raw : Lines(parts[p])) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string name = UpperText(raw);
      if (!machine::dos::IsValid83(name) || !taken.insert(place + "/" + name).second) continue;
      std::string content = place + "/" + name + "#" + std::to_string(placed.size());
      fuzz::WriteHostFile(place + "/" + name, content);
      placed.push_back({place, name, content});
      if (placed.size() >= 64) break;
    }
  }

  // Files outside the mail directories, which no log line may reach.
  for (const char* rel : {"ROOT.TXT", "MAILER/PALVO.CNF", "MAILOUT/FILEOUT/ROOT.TXT"}) {
    const std::string place = std::string(rel).substr(0, std::string(rel).rfind('/') + 1);
    const std::string name = std::string(rel).substr(place.size());
    fuzz::WriteHostFile(rel, std::string(rel) + "#fixed");
    placed.push_back({place.empty() ? "" : place.substr(0, place.size() - 1), name, std::string(rel) + "#fixed"});
  }

  int code = fuzz::RunToExit([] { ProcessTransferLog(); });
  FUZZ_CHECK(code != -1);  // it always ends the program

  const auto after = ContentsOnDrive();
  for (const Placed& f : placed) {
    auto it = after.find(f.content);
    const size_t count = it == after.end() ? 0 : it->second.size();
    if (count != 1)
      std::fprintf(stderr, "transfer_log: %s/%s found %zu times\n", f.place.c_str(), f.name.c_str(), count);
    if (DeletedOnPurpose(f.place, f.name))
      FUZZ_CHECK(count <= 1);
    else
      FUZZ_CHECK(count == 1);
    if (count == 1) FUZZ_CHECK(MayEndIn(f.place, f.name, it->second[0]));
  }
  size_t total = 0;
  std::set<std::string> known;
  for (const Placed& f : placed) known.insert(f.content);
  for (const auto& [content, paths] : after) {
    total += paths.size();
    if (!known.count(content))
      for (const auto& path : paths) std::fprintf(stderr, "transfer_log: %s was not put there\n", path.c_str());
  }
  FUZZ_CHECK(total <= placed.size());  // nothing made up on the drive
  fuzz::EndRun();
  return 0;
}
