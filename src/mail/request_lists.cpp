#include "mail/request_lists.h"

#include <algorithm>

#include "console/console.h"
#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "mail/outgoing.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace dos = machine::dos;

namespace {

constexpr char kPlace[] = "ProcessTransferLog";
// A list written anew goes under this hidden name beside it (no search sees
// it) and is then put in its place; one that a stop left behind is written
// over, or removed when the list goes.
constexpr char kNewListPrefix[] = ".palvo-new-";

std::string OutFile(std::string_view name) { return MailOutDir() + "\\" + std::string(name); }

// Whether this call sent `request`. In host mode none of this side's
// requests went out (FileRequests stays empty), so no list is kept there.
bool WasSent(std::string_view request) {
  const int count = std::min<int>(State.FileRequestCount, MaxFileRequests);
  for (int i = 1; i <= count; ++i)
    if (State.FileRequests[i].str() == request) return true;
  return false;
}

// Whether `request` matches one of `names` that is not a mail packet: the
// other side's packets come whether asked for or not, so they answer no
// request and leave none open.
bool MatchesFile(std::string_view request, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return !IsMailPacket(name) && dos::MatchPattern(request, name);
  });
}

// Writes `requests` as the list `name`: a new file, synced, then one rename
// over the old one, so a stop anywhere leaves the old list or the new one
// whole. False when that could not be done: the old list stands as it was.
bool RewriteList(const std::string& name, const std::vector<std::string>& requests) {
  const std::string fresh = OutFile(kNewListPrefix + name);
  dos::TextFile file;
  int error = file.Rewrite(fresh);
  for (size_t i = 0; error == dos::kOk && i < requests.size(); ++i) error = file.WriteLn(requests[i]);
  if (file.IsOpen()) {
    const int closed = file.Close();
    if (error == dos::kOk) error = closed;
  }
  if (error == dos::kOk) error = dos::Replace(fresh, OutFile(name));
  if (error != dos::kOk) (void)dos::Erase(fresh);
  return error == dos::kOk;
}

}  // namespace

bool RequestStillOpen(std::string_view request, const ReceivedFiles& received) {
  if (!RequestNameAllowed(request)) return false;
  if (MatchesFile(request, received.cut_off)) return true;
  return received.line_lost && !MatchesFile(request, received.whole);
}

void SettleRequestLists(const ReceivedFiles& received) {
  for (const dos::SearchRec& found : dos::FindFiles(RequestListPattern(), dos::kAttrArchive)) {
    std::vector<std::string> requests;
    IoCheck(ReadRequestList(OutFile(found.name), &requests), kPlace);
    std::vector<std::string> open;
    for (const std::string& request : requests)
      if (WasSent(request) && RequestStillOpen(request, received)) open.push_back(request);
    if (open.empty()) {
      IoCheck(dos::Erase(OutFile(found.name)), kPlace);
      (void)dos::Erase(OutFile(kNewListPrefix + found.name));
      WriteLine("Deleted -> [" + found.name + "]");
      continue;
    }
    // A list that cannot be written anew (a full disk) is kept whole: its
    // answered requests are asked again rather than an open one lost.
    if (open.size() < requests.size()) (void)RewriteList(found.name, open);
    WriteLine("Kept -> [" + found.name + "]");
    LogLine("    KEPT: " + found.name);
  }
}
