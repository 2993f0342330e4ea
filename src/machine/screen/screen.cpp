// The text screen: an 80x25 cell buffer with cursor, window and attribute,
// shown on a terminal with ANSI sequences or written as plain lines.
// One file (some 510 lines): the cells, their rendering and the plain stream
// all change under the one screen lock, on the one Screen they share.
#include "machine/screen/screen.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "machine/runtime/diagnostics.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/cp437.h"
#include "machine/screen/terminal.h"

namespace machine::screen {
namespace {

// A whole 64 KiB segment per area, so that any offset a caller forms from a
// segment lands in memory; the visible page is its first 2000 cells.
constexpr size_t kSegmentCells = 0x8000;
constexpr uint16_t kBlank = 0x0720;  // a blank in attribute 07h

enum class Output { kUnknown, kPlain, kTerminal };

struct Screen {
  std::vector<uint16_t> video = std::vector<uint16_t>(kSegmentCells, kBlank);
  std::vector<uint16_t> scratch = std::vector<uint16_t>(kSegmentCells, 0);
  int cx = 0, cy = 0;  // cursor, from 0, on the whole screen
  int wx1 = 0, wy1 = 0, wx2 = kCols - 1, wy2 = kRows - 1;
  uint8_t attr = 0x07;
  uint8_t mode = 3;
  bool mode_known = false;

  Output output = Output::kUnknown;
  bool on_tty = false;  // standard output is a terminal, plain or painted
  bool capturing = false;
  std::string captured;

  // What the terminal shows now.
  bool terminal_active = false;  // set up (autowrap off) and painted
  bool suspended = false;        // a child program has the terminal
  std::vector<uint16_t> shown = std::vector<uint16_t>(kCells, kBlank);
  int shown_cx = -1, shown_cy = -1;

  // Notices held back while the screen is drawn on the terminal they would go to.
  std::vector<std::string> notices;
};

Screen& S() {
  static Screen* s = new Screen;  // never destroyed: used by exit handlers
  return *s;
}

std::recursive_mutex& Mu() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

void KnowMode(Screen& s) {
  if (s.mode_known) return;
  std::string video = GetEnv("PALVO_VIDEO");
  for (char& c : video) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s.mode = video == "mono" ? 7 : 3;
  s.mode_known = true;
}

void WriteStderr(const std::string& line) {
  std::fflush(stdout);  // the console lines before it come first
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void NoticeLocked(Screen& s, std::string_view text);

// A terminal smaller than the screen would wrap and scroll every row of it:
// such a terminal gets the plain lines instead, with a notice.
bool TerminalHoldsScreen() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return true;  // size unknown
  return ws.ws_col >= kCols && ws.ws_row >= kRows;
}

void KnowOutput(Screen& s) {
  if (s.output != Output::kUnknown) return;
  s.on_tty = isatty(STDOUT_FILENO);
  s.output = s.on_tty ? Output::kTerminal : Output::kPlain;
  if (s.output == Output::kTerminal && !TerminalHoldsScreen()) {
    s.output = Output::kPlain;
    NoticeLocked(s, "the terminal is smaller than " + std::to_string(kCols) + "x" + std::to_string(kRows) +
                        ": console lines are written as plain lines");
  }
  if (s.output == Output::kTerminal) detail::EnsureRestoreRegistered();
  else s.terminal_active = false;
}

void NoticeLocked(Screen& s, std::string_view text) {
  std::string line = std::string(program_invocation_short_name) + ": " + std::string(text) + "\n";
  if (s.output == Output::kTerminal && isatty(STDERR_FILENO)) {
    s.notices.push_back(std::move(line));
    return;
  }
  WriteStderr(line);
}

void Emit(const std::string& bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// ---- Terminal rendering ------------------------------------------------------

// PC colour numbers (blue is 1, red 4) in ANSI order (red 1, blue 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(uint8_t attr, uint8_t mode) {
  std::string sgr = "\x1b[0";
  bool blink = attr & 0x80;
  if (mode == 7) {
    // The monochrome adapter knows normal, bright, underlined, reverse and
    // invisible rather than colours.
    int fg = attr & 0x07, bg = (attr >> 4) & 0x07;
    bool bright = attr & 0x08;
    if (fg == 0 && bg == 0) {
      sgr += ";30;40";
    } else if (fg == 0 && bg == 7) {
      sgr += ";30;47";
    } else {
      sgr += bright ? ";97;40" : ";37;40";
      if (fg == 1 && bg == 0) sgr += ";4";
    }
  } else {
    int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    sgr += ";" + std::to_string((fg & 8 ? 90 : 30) + kAnsiColour[fg & 7]);
    sgr += ";" + std::to_string(40 + kAnsiColour[bg]);
  }
  if (blink) sgr += ";5";
  return sgr + "m";
}

std::string MoveTo(int row, int col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Draws what changed since the last call, then places the cursor.
void Render(Screen& s) {
  if (s.capturing || s.suspended) return;
  KnowOutput(s);
  if (s.output != Output::kTerminal) return;
  std::string out;
  if (!s.terminal_active) {
    // Start from a clean terminal: no autowrap, so that column 80 of the
    // last row never scrolls it, and everything repainted.
    out += Sgr(0x07, s.mode) + "\x1b[?7l\x1b[H\x1b[2J";  // cleared in attribute 07h
    std::fill(s.shown.begin(), s.shown.end(), kBlank);
    s.shown_cx = s.shown_cy = -1;
    s.terminal_active = true;
  }
  std::string cells;
  int next = -1;       // the cell the terminal's cursor is at after the last glyph
  int last_attr = -1;  // the attribute last set
  for (int i = 0; i < kCells; ++i) {
    uint16_t cell = s.video[i];
    if (cell == s.shown[i]) continue;
    if (i != next) cells += MoveTo(i / kCols, i % kCols);
    uint8_t attr = static_cast<uint8_t>(cell >> 8);
    if (attr != last_attr) {
      cells += Sgr(attr, s.mode);
      last_attr = attr;
    }
    cells += Cp437ToUtf8(static_cast<uint8_t>(cell & 0xFF));
    s.shown[i] = cell;
    next = (i + 1) % kCols == 0 ? -1 : i + 1;
  }
  if (!cells.empty()) out += "\x1b[?25l" + cells + "\x1b[0m";
  if (!cells.empty() || s.cx != s.shown_cx || s.cy != s.shown_cy) {
    out += MoveTo(s.cy, s.cx);
    if (!cells.empty()) out += "\x1b[?25h";
    s.shown_cx = s.cx;
    s.shown_cy = s.cy;
  }
  Emit(out);
}

// Where the terminal's cursor goes at the end: the first row below
// everything that shows something, or the cursor's row when that is lower.
// Past the last row the screen is scrolled up by one line.
std::string BelowOutput(const Screen& s) {
  int below = 0;
  for (int row = kRows - 1; row >= 0 && below == 0; --row) {
    for (int col = 0; col < kCols; ++col) {
      uint16_t cell = s.video[row * kCols + col];
      uint8_t ch = cell & 0xFF;
      if ((ch != ' ' && ch != 0) || (cell >> 12 & 0x7) != 0) {
        below = row + 1;
        break;
      }
    }
  }
  below = std::max(below, s.cy);
  if (below < kRows) return MoveTo(below, 0);
  return MoveTo(kRows - 1, 0) + "\r\n";
}

// ---- Ordinary console output -----------------------------------------------

// The console text as a plain stream: CR, BEL and BS have no place in a
// line; every other byte stays (code page 437, drawn as UTF-8 when printed).
void Stream(Screen& s, std::string_view text, bool line_end) {
  std::string raw;
  raw.reserve(text.size() + 1);
  for (char c : text)
    if (c != '\r' && c != 7 && c != 8) raw += c;
  if (line_end) raw += '\n';
  if (s.capturing) {
    s.captured += raw;
    return;
  }
  KnowOutput(s);
  if (s.output != Output::kPlain) return;
  // Held in stdout's buffer until the program waits (machine::Idle), starts
  // another program, writes to standard error or ends, each of which writes
  // it out first: a batch run's log keeps the order of what PALVO and the
  // programs it runs write, and a burst of lines (a handshake's progress
  // characters, a file's search past many taken names) is one write rather
  // than one a line for the program that reads them. A person at a terminal
  // sees each at once.
  std::string utf8;
  utf8.reserve(raw.size());
  for (char c : raw) utf8 += c == '\n' ? std::string_view("\n") : Cp437ToUtf8(static_cast<uint8_t>(c));
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  if (s.on_tty) std::fflush(stdout);
}

void ScrollUp(Screen& s) {
  for (int row = s.wy1; row < s.wy2; ++row)
    std::copy(&s.video[(row + 1) * kCols + s.wx1], &s.video[(row + 1) * kCols + s.wx2 + 1],
              &s.video[row * kCols + s.wx1]);
  uint16_t blank = static_cast<uint16_t>(s.attr << 8 | ' ');
  std::fill(&s.video[s.wy2 * kCols + s.wx1], &s.video[s.wy2 * kCols + s.wx2 + 1], blank);
}

void LineFeed(Screen& s) {
  if (++s.cy > s.wy2) {
    ScrollUp(s);
    s.cy = s.wy2;
  }
}

void PutText(Screen& s, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\r':
        s.cx = s.wx1;
        break;
      case '\n':
        LineFeed(s);
        break;
      case 7:  // the bell: nothing to show
        break;
      case 8:
        if (s.cx > s.wx1) --s.cx;
        break;
      default:
        s.video[s.cy * kCols + s.cx] = static_cast<uint16_t>(s.attr << 8 | static_cast<uint8_t>(c));
        if (++s.cx > s.wx2) {
          s.cx = s.wx1;
          LineFeed(s);
        }
    }
  }
}

}  // namespace

void Init() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  KnowMode(s);
  KnowOutput(s);
  keyboard::detail::Init();
  Render(s);
}

void Notice(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  KnowOutput(s);
  NoticeLocked(s, text);
}

// The runtime and the devices report through the diagnostics sink; the
// screen is what shows their lines.
const bool kDiagnosticsRegistered = (diagnostics::Register({&WriteLn, &Notice}), true);

void Write(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  PutText(s, text);
  Stream(s, text, false);
  Render(s);
}

void WriteLn(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  PutText(s, text);
  PutText(s, "\r\n");
  Stream(s, text, true);
  Render(s);
}

void ClrScr() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  uint16_t blank = static_cast<uint16_t>(s.attr << 8 | ' ');
  for (int row = s.wy1; row <= s.wy2; ++row)
    std::fill(&s.video[row * kCols + s.wx1], &s.video[row * kCols + s.wx2 + 1], blank);
  s.cx = s.wx1;
  s.cy = s.wy1;
  Render(s);
}

int WhereX() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return S().cx - S().wx1 + 1;
}

int WhereY() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return S().cy - S().wy1 + 1;
}

void GotoXY(int x, int y) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  // As on the PC, a place outside the window is ignored.
  int col = s.wx1 + x - 1, row = s.wy1 + y - 1;
  if (x < 1 || y < 1 || col > s.wx2 || row > s.wy2) return;
  s.cx = col;
  s.cy = row;
  Render(s);
}

uint8_t TextAttr() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return S().attr;
}

void SetTextAttr(uint8_t attr) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  S().attr = attr;
}

uint16_t WindMin() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return static_cast<uint16_t>(S().wy1 << 8 | S().wx1);
}

uint16_t WindMax() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return static_cast<uint16_t>(S().wy2 << 8 | S().wx2);
}

void Window(int x1, int y1, int x2, int y2) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  // Corners off the screen or crossed leave the window as it is.
  if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > kCols || y2 > kRows) return;
  s.wx1 = x1 - 1;
  s.wy1 = y1 - 1;
  s.wx2 = x2 - 1;
  s.wy2 = y2 - 1;
  s.cx = s.wx1;
  s.cy = s.wy1;
  Render(s);
}

uint8_t LastMode() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  KnowMode(S());
  return S().mode;
}

uint16_t* CellMemory(uint16_t segment) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  KnowMode(s);
  uint16_t visible = s.mode == 7 ? 0xB000 : 0xB800;
  return segment == visible ? s.video.data() : s.scratch.data();
}

void CellsChanged() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Render(S());
}

void BiosSetCursor(uint8_t page, uint8_t row, uint8_t col) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  if (page != 0) return;  // only page 0 is ever shown
  Screen& s = S();
  s.cy = std::min<int>(row, kRows - 1);
  s.cx = std::min<int>(col, kCols - 1);
  Render(s);
}

void StartCapture() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  S().capturing = true;
}

void StopCapture() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  S().capturing = false;
}

std::string Captured() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  return S().captured;
}

std::vector<std::string> CapturedLines() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  std::vector<std::string> lines;
  const std::string& text = S().captured;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void ClearCaptured() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  S().captured.clear();
}

void Reset() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  std::fill(s.video.begin(), s.video.end(), kBlank);
  std::fill(s.scratch.begin(), s.scratch.end(), 0);
  s.cx = s.cy = 0;
  s.wx1 = s.wy1 = 0;
  s.wx2 = kCols - 1;
  s.wy2 = kRows - 1;
  s.attr = 0x07;
  s.mode = 3;
  s.mode_known = false;  // PALVO_VIDEO is read again at the next need
  s.output = Output::kUnknown;  // and whether standard output is a terminal
  s.capturing = false;
  s.captured.clear();
}

namespace detail {

void EnsureRestoreRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddShutdownStep(RestoreTerminal);
    std::atexit(RestoreTerminal);
  });
}

void RestoreTerminal() {
  {
    std::lock_guard<std::recursive_mutex> lock(Mu());
    Screen& s = S();
    if (s.terminal_active) {
      Emit("\x1b[0m\x1b[?25h\x1b[?7h" + BelowOutput(s));
      s.terminal_active = false;
    }
  }
  keyboard::detail::LeaveRawMode();
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  for (const std::string& line : s.notices) WriteStderr(line);
  s.notices.clear();
}

void SuspendOutput() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  if (s.terminal_active) {
    // The child starts writing at the cursor, on a terminal in its usual state.
    Emit("\x1b[0m\x1b[?25h\x1b[?7h" + MoveTo(s.cy, s.cx));
    s.terminal_active = false;
  }
  std::fflush(stdout);
  s.suspended = true;
}

void ResumeOutput() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Screen& s = S();
  s.suspended = false;
  Render(s);  // repaints the whole screen over what the child left
}

}  // namespace detail
}  // namespace machine::screen
