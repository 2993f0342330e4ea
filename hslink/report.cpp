/*
 * Turns a file's outcome into one log line and one console message, and keeps a live status line
 * on a terminal. FormatLogLine and Progress::End both take their rate from Cps, so log and console
 * agree on it. Progress::Update draws the status line without a newline and sets drawn_; Say wipes
 * it through Clear before printing, so messages and status never share a row. TransferLog passes
 * lines to its text file while one is open.
 */
#include "hslink/report.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string>

#include "hslink/names.h"
#include "machine/dos/dos.h"

namespace hslink {

namespace {

// Colons have no place after the path either; keep the line plain.
std::string Plain(const std::string& s) {
  std::string out;
  // Each byte outside printable ASCII becomes one space, so a two-byte UTF-8 letter turns into
  // two.
  for (unsigned char c : s) out.push_back(c == ':' || c < ' ' || c >= 0x7F ? ' ' : static_cast<char>(c));
  return out;
}

// The log shows a file's time to a tenth of a second; a file that took less
// than the time that shows as 0.0 has no rate that could be read from it.
constexpr double kShortestMeasured = 0.05;

// Bytes per second over the file's real time; none when that was too short
// to be measured. Both ends use this rule for the same file.
std::optional<uint64_t> Cps(uint64_t bytes, double seconds) {
  // This also keeps a zero time out of the division below.
  if (seconds < kShortestMeasured) return std::nullopt;
  return static_cast<uint64_t>(static_cast<double>(bytes) / seconds);
}

std::string Human(uint64_t n) {
  char b[32];
  // Units change at ten, not one, so at least two digits survive the truncating shift: 10239 stays
  // as it is, 10240 gives 10K and 20479 gives 19K.
  if (n >= 10u * 1024 * 1024) snprintf(b, sizeof b, "%" PRIu64 "M", n >> 20);
  else if (n >= 10u * 1024) snprintf(b, sizeof b, "%" PRIu64 "K", n >> 10);
  else snprintf(b, sizeof b, "%" PRIu64, n);
  return b;
}

}  // namespace

std::string WithDrive(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  if (!path.empty() && path[0] == '\\') return "C:" + path;
  // A path with neither drive nor leading backslash is placed at the root: X.TXT becomes C:\X.TXT.
  return "C:\\" + path;
}

std::string JoinDosPath(const std::string& dir, const std::string& name) {
  std::string d = WithDrive(dir);
  // WithDrive never returns an empty string, so back() is valid even for an empty directory.
  if (d.back() != '\\') d += '\\';
  return d + name;
}

std::string FormatLogLine(const FileReport& r, const std::string& dos_path) {
  const std::optional<uint64_t> cps = Cps(r.moved, r.seconds);
  char fields[160];
  // The temporary string behind cps lives until the whole call ends, so its c_str() stays valid
  // here.
  snprintf(fields, sizeof fields, " size=%" PRIu64 " moved=%" PRIu64 " cps=%s time=%.1f", r.size, r.moved,
           cps ? std::to_string(*cps).c_str() : "-", r.seconds);
  std::string line;
  line += r.status;
  line += ' ';
  line += dos_path;
  line += fields;
  // The sender's name is added only for a received file that was stored under a different one.
  if (!r.outgoing && !r.sent_name.empty() && r.sent_name != r.name) line += " from=" + PrintableName(r.sent_name);
  if (!r.reason.empty()) line += " (" + Plain(r.reason) + ")";
  return line;
}

TransferLog::TransferLog() = default;
TransferLog::~TransferLog() { Close(); }

int TransferLog::Open(const std::string& dos_path) {
  file_ = std::make_unique<machine::dos::TextFile>();
  const int err = file_->Rewrite(dos_path);
  // Dropping the object on failure makes IsOpen false and turns later Line calls into no-ops.
  if (err) file_.reset();
  return err;
}

bool TransferLog::IsOpen() const { return file_ != nullptr; }

void TransferLog::Line(const std::string& text) {
  if (file_) file_->WriteLn(text);
}

void TransferLog::Close() {
  // A second call finds no file and does nothing, so the destructor may follow an explicit Close.
  if (file_) file_->Close();
  file_.reset();
}

Progress::Progress(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void Progress::Clear() {
  if (out_ && terminal_ && drawn_) {
    fputs("\r\x1b[K", out_);
    drawn_ = false;
  }
}

void Progress::Say(const std::string& line) {
  if (!out_) return;
  Clear();
  fprintf(out_, "%s\n", line.c_str());
  // Off a terminal the lines of a burst of small files go out together.
  if (terminal_) fflush(out_);
  // Lets the next Update pass its quarter-second check, so the status line returns right after a
  // message.
  last_ = -1e9;
}

void Progress::Flush() const {
  if (out_) fflush(out_);
}

void Progress::Begin(bool outgoing, const std::string& what, uint64_t size) {
  Say(std::string(outgoing ? "Sending " : "Receiving ") + what + " (" + std::to_string(size) + " bytes)");
}

void Progress::End(const FileReport& r, const std::string& dos_path) {
  const std::optional<uint64_t> cps = Cps(r.moved, r.seconds);
  std::string s;
  switch (r.status) {
    case 'h': s = "Sent "; break;
    case 'H': s = "Received "; break;
    case 'e': case 'l': s = "Not sent "; break;
    default: s = "Not received "; break;
  }
  s += dos_path + ", " + std::to_string(r.moved) + " bytes";
  if (cps) s += ", " + std::to_string(*cps) + " cps";
  if (!r.reason.empty()) s += " (" + r.reason + ")";
  Say(s);
}

namespace {
constexpr double kRateWindow = 10;  // seconds of history behind a shown rate
}  // namespace

// Drops the oldest point only while the second is itself at least ten seconds old, so the span
// covers the full window. With points at 0, 4 and 11 and now at 14.5, the point at 0 goes and the
// span is 10.5. The first call has no span and gives 0. `total` must not fall, as the subtraction
// is unsigned.
double Progress::Rate::Add(double now, uint64_t total) {
  points_.emplace_back(now, total);
  while (points_.size() > 2 && now - points_[1].first >= kRateWindow) points_.pop_front();
  const double span = now - points_.front().first;
  return span > 0 ? static_cast<double>(total - points_.front().second) / span : 0;
}

void Progress::Update(double now, const Motion& out, const Motion& in) {
  if (!out_ || !terminal_ || now - last_ < 0.25) return;
  last_ = now;
  auto part = [](const char* arrow, const Motion& m, double rate) {
    if (!m.active) return std::string(arrow) + " idle";
    // An empty file counts as 100%, which also avoids dividing by zero.
    const int pct = m.size ? static_cast<int>(std::min(m.done, m.size) * 100 / m.size) : 100;
    char left[32] = "--:--";
    if (rate >= 1) {
      const uint64_t s = static_cast<uint64_t>(static_cast<double>(m.size > m.done ? m.size - m.done : 0) / rate);
      // Minutes run past 59 instead of turning into hours: 3725 seconds shows as 62:05. From 100
      // hours on the dashes stay.
      if (s < 100 * 3600) snprintf(left, sizeof left, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    }
    char b[160];
    snprintf(b, sizeof b, "%s %-12s %6s/%-6s %3d%% %6" PRIu64 " cps %s left", arrow, m.name.substr(0, 12).c_str(),
             Human(m.done).c_str(), Human(m.size).c_str(), pct, static_cast<uint64_t>(rate), left);
    return std::string(b);
  };
  // Points are added for an idle direction too, so old bytes leave its window and its rate falls.
  const double out_rate = out_rate_.Add(now, out.total_done);
  const double in_rate = in_rate_.Add(now, in.total_done);
  const std::string line = part("out", out, out_rate) + " | " + part("in", in, in_rate);
  // The erase after the text removes the tail of a longer earlier line.
  fprintf(out_, "\r%s\x1b[K", line.c_str());
  fflush(out_);
  drawn_ = true;
}

}  // namespace hslink
