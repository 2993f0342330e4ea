/*
 * Finds the last call with each node by replaying log text from older to newer entries. LastCalls
 * reads a growing piece from the end of the log and cuts it to the start of a run; LastCallsIn
 * splits it into lines and feeds the stamped ones to a CallReader. The reader holds one call at a
 * time and stores it by address when it closes, so a later call replaces an earlier one. An empty
 * line, the next call or the end of the text closes the call.
 */
#include "status/call_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace status {

namespace {

// Entries as palvo logs them (see the activity log and the session modes).
constexpr std::string_view kConnect = " CONNECT";
constexpr std::string_view kUnreachable = " UNREACHABLE ";
// Outcome takes the result text from these two by dropping the last two characters, so both must
// end in " [".
constexpr std::string_view kNodeBusy = "NODE BUSY [";
constexpr std::string_view kNodeMarkFailed = "NODE MARK FAILED [";
constexpr std::string_view kIncomingPalvo = "INCOMING PALVO CALL";
constexpr std::string_view kEndSession = "END SESSION";
constexpr std::string_view kNothingToDo = "DISCONNECT [NOTHING TO DO]";
// Detail entries (two spaces) that only tell who, when, or the hang-up.
constexpr std::string_view kRemoteIdentity = "  REMOTE ";
constexpr std::string_view kHostIdentity = "  HOST ";
constexpr std::string_view kIdentityVersion = "  PALVO-";
constexpr std::string_view kDisconnect = "  DISCONNECT";
constexpr std::string_view kDetail = "  ";
// This also begins with kDetail, so file entries have to be tested before other details.
constexpr std::string_view kFileEntry = "    ";
constexpr std::string_view kSent = "    UL: ";
constexpr std::string_view kReceived = "    DL: ";
// What a file entry ends with when the file was cut off.
constexpr std::string_view kCutOff[] = {" [ABORTED]", " [NO CARRIER]"};
constexpr char kNoEnd[] = "(no end logged: the run stopped, or is still going)";
// The first read from the log's end; each further one takes four times more.
constexpr uint64_t kFirstRead = 64 * 1024;
constexpr uint64_t kReadGrowth = 4;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Splits "mm-dd-yy hh:mm:ss  ENTRY"; false for a line without a stamp (the
// transfer log's lines copied in).
bool SplitStamped(std::string_view line, std::string_view* stamp, std::string_view* entry) {
  // In "12-25-126 08:05:09  END SESSION" the first space is at 9, the stamp ends at 18 and the
  // entry starts at 20. The date's length may vary, the time's may not.
  const size_t date_end = line.find(' ');
  constexpr size_t kTimeLength = 8;
  if (date_end == std::string_view::npos || line.size() < date_end + 1 + kTimeLength + 2) return false;
  const size_t entry_at = date_end + 1 + kTimeLength;
  if (line.substr(entry_at, 2) != "  ") return false;
  *stamp = line.substr(0, entry_at);
  int64_t ignored;
  if (!StampTime(*stamp, &ignored)) return false;
  *entry = line.substr(entry_at + 2);
  return true;
}

// The call under way while a run's entries are read.
class CallReader {
 public:
  // Keeps the pointer, so the map must outlive the reader.
  explicit CallReader(std::map<std::string, LastCall>* out) : out_(out) {}

  void Entry(std::string_view stamp, std::string_view entry) {
    if (!StartsWith(entry, " ")) return Outcome(stamp, entry);
    if (StartsWith(entry, kFileEntry)) return File(entry);
    if (!active_) return;
    // The other side's identity and date: the host learns here who called.
    for (std::string_view identity : {kRemoteIdentity, kHostIdentity}) {
      if (!StartsWith(entry, identity)) continue;
      // "  REMOTE 123/456  PALVO-002" yields "123/456". An address already known from the opening
      // entry is kept, and identity lines without a version add nothing to the note.
      const size_t end = entry.find(kIdentityVersion, identity.size());
      if (end != std::string_view::npos && address_.empty())
        address_ = std::string(entry.substr(identity.size(), end - identity.size()));
      return;
    }
    if (entry == kDisconnect) return;
    // Any other detail goes into the note, and a note keeps Close from marking an END SESSION call
    // as ok.
    std::string_view detail = entry.substr(kDetail.size());
    if (!call_.note.empty()) call_.note += "; ";
    call_.note += std::string(detail);
  }

  // The end of a run: its call is complete.
  void Close() {
    // A call whose other side never gave an address has no key and is dropped.
    if (active_ && !address_.empty()) {
      if (call_.result.empty()) call_.result = kNoEnd;
      // A finished transfer counts as ok only without cut-off files and without notes; a call with
      // nothing to do is ok regardless of them.
      call_.ok = (call_.result == kEndSession && call_.failed == 0 && call_.note.empty()) ||
                 call_.result == kNothingToDo;
      (*out_)[address_] = call_;
    }
    active_ = false;
    address_.clear();
    call_ = LastCall{};
  }

 private:
  void Open(std::string_view stamp, std::string address, bool outgoing) {
    // One run can hold several calls, so the previous one is stored before its fields are
    // overwritten.
    Close();
    active_ = true;
    address_ = std::move(address);
    call_.found = true;
    call_.stamp = std::string(stamp);
    // SplitStamped has already parsed this stamp, so the result needs no test.
    StampTime(stamp, &call_.when);
    call_.outgoing = outgoing;
  }

  // An entry without indentation: a call begins, or says how it went.
  void Outcome(std::string_view stamp, std::string_view entry) {
    for (std::string_view opening : {kNodeBusy, kNodeMarkFailed}) {
      // "NODE BUSY [123/456]" has 19 characters; less the 11 of the opening and the bracket, 7
      // remain for the address. The call is closed at once, so later entries cannot change its
      // result.
      if (StartsWith(entry, opening) && EndsWith(entry, "]")) {
        Open(stamp, std::string(entry.substr(opening.size(), entry.size() - opening.size() - 1)), true);
        call_.result = std::string(opening.substr(0, opening.size() - 2));
        return Close();
      }
    }
    // Position 0 would leave no address in front. The result starts one past the match, which
    // drops the leading space.
    if (const size_t at = entry.find(kUnreachable); at != std::string_view::npos && at > 0) {
      Open(stamp, std::string(entry.substr(0, at)), true);
      call_.result = std::string(entry.substr(at + 1));
      return Close();
    }
    if (const size_t at = entry.find(kConnect); at != std::string_view::npos && at > 0)
      return Open(stamp, std::string(entry.substr(0, at)), true);
    // The address stays empty until the REMOTE entry supplies it.
    if (entry == kIncomingPalvo) return Open(stamp, "", false);
    // This must follow the test for a PALVO call, which begins with "INCOMING " too.
    if (StartsWith(entry, "INCOMING ") || entry == "HUMAN CALLER" || entry == "POSSIBLE KALEVRO CALL") {
      // A caller of another kind: no node of ours.
      Close();
      return;
    }
    // Each later entry overwrites the result, so the last one before the call closes stands.
    if (active_) call_.result = std::string(entry);
  }

  void File(std::string_view entry) {
    if (!active_) return;
    const bool sent = StartsWith(entry, kSent);
    if (!sent && !StartsWith(entry, kReceived)) return;
    // A cut-off file counts as failed only, not as sent or received.
    for (std::string_view cut : kCutOff) {
      if (EndsWith(entry, cut)) {
        ++call_.failed;
        return;
      }
    }
    ++(sent ? call_.sent : call_.received);
  }

  std::map<std::string, LastCall>* out_;
  bool active_ = false;
  std::string address_;
  LastCall call_;
};

}  // namespace

bool StampTime(std::string_view stamp, int64_t* when) {
  int month, day, year, hour, minute, second, used = 0;
  const std::string text(stamp);
  // %n does not add to the returned count of 6. It leaves the number of characters used, and
  // comparing that with the length refuses trailing text.
  if (std::sscanf(text.c_str(), "%2d-%2d-%3d %2d:%2d:%2d%n", &month, &day, &year, &hour, &minute, &second, &used) != 6 ||
      static_cast<size_t>(used) != text.size())
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 0)
    return false;
  std::tm local{};
  local.tm_year = year;  // the log's year is already the year less 1900
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applied.
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return false;
  *when = static_cast<int64_t>(t);
  return true;
}

std::map<std::string, LastCall> LastCallsIn(std::string_view text) {
  std::map<std::string, LastCall> calls;
  CallReader reader(&calls);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (EndsWith(line, "\r")) line.remove_suffix(1);
    std::string_view stamp, entry;
    // Lines without a stamp are skipped and leave the call open.
    if (line.empty()) reader.Close();
    else if (SplitStamped(line, &stamp, &entry)) reader.Entry(stamp, entry);
  }
  reader.Close();
  return calls;
}

bool LastCalls(const std::string& host_path, const std::set<std::string>& nodes, std::map<std::string, LastCall>* out,
               uint64_t limit) {
  out->clear();
  const int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing log succeeds with an empty map; any other failure to open is reported.
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  bool ok = true;
  // The reads grow from 64 KiB to 256 KiB, 1 MiB and so on, and each pass replaces the earlier
  // result. The size is taken once, so lines appended meanwhile are not seen.
  for (uint64_t want = kFirstRead;; want *= kReadGrowth) {
    const uint64_t take = std::min({size, limit, want});
    const uint64_t from = size - take;
    std::string tail(take, '\0');
    // A short read counts as a failure, and the result of the previous pass stays in `out`.
    if (pread(fd, tail.data(), take, static_cast<off_t>(from)) != static_cast<ssize_t>(take)) {
      ok = false;
      break;
    }
    // Read from the first run's start: what lies before it is part of a run
    // that began further back.
    std::string_view text = tail;
    if (from > 0) {
      size_t at = text.find("\n\n");
      const size_t crlf = text.find("\n\r\n");
      // npos is the largest value, so this picks the earlier match even when only one form occurs.
      // If neither does, the text is empty and a larger piece is tried.
      if (crlf < at) at = crlf;
      text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
    }
    *out = LastCallsIn(text);
    bool all = true;
    for (const std::string& node : nodes) all = all && out->count(node) > 0;
    if (all || from == 0 || take >= limit) break;
  }
  close(fd);
  return ok;
}

}  // namespace status
