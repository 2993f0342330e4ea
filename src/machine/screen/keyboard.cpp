// The keyboard: standard input, in raw mode when it is a terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>

#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "machine/screen/terminal.h"

namespace machine::keyboard {
namespace {

// How long one step of ReadKey's wait lasts at most; a key ends it at once,
// since standard input is one of the descriptors Idle() watches.
constexpr double kKeyWaitStep = 0.25;
// Keys held unread at most; beyond that stdin is left alone until they are
// taken, so that a flood of input can neither fill memory nor keep Idle()
// waking.
constexpr size_t kMaxPending = 4096;

struct Keyboard {
  bool scripted = false;
  std::deque<uint8_t> script;

  bool initialised = false;
  bool is_tty = false;
  bool have_saved = false;
  termios saved{};
  bool raw = false;
  bool at_eof = false;     // nothing more will ever come from stdin
  bool suspended = false;  // a child program has the terminal
  bool waiting_fd = false; // stdin is registered with Idle()
  std::deque<uint8_t> pending;
  std::string partial;     // an escape sequence cut by the end of a read
};

Keyboard& K() {
  static Keyboard* k = new Keyboard;  // never destroyed: used at exit
  return *k;
}

std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

void EnterRaw(Keyboard& k) {
  if (!k.have_saved || k.raw) return;
  termios t = k.saved;
  // Keys one by one and unechoed, Enter as CR and Ctrl-S/Ctrl-Q as keys, as on
  // the PC. Output processing stays, and so do the signal keys: Ctrl-C ends
  // the program through its orderly exit.
  t.c_lflag &= ~(ICANON | ECHO | IEXTEN);
  t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;  // Ctrl-Z is key 26, not a stop in mid-session
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) k.raw = true;
}

void LeaveRaw(Keyboard& k) {
  if (!k.raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &k.saved);
  k.raw = false;
}

void StopWaiting(Keyboard& k) {
  if (!k.waiting_fd) return;
  RemoveWaitFd(STDIN_FILENO);
  k.waiting_fd = false;
}

void StartWaiting(Keyboard& k) {
  if (k.waiting_fd || k.at_eof || k.suspended || k.scripted || !k.initialised ||
      k.pending.size() >= kMaxPending)
    return;
  AddWaitFd(STDIN_FILENO);
  k.waiting_fd = true;
}

void ReadAvailable(Keyboard& k);

void InitLocked(Keyboard& k) {
  if (k.initialised) return;
  k.initialised = true;
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    k.at_eof = true;  // no standard input at all
    return;
  }
  k.is_tty = isatty(STDIN_FILENO);
  if (k.is_tty && tcgetattr(STDIN_FILENO, &k.saved) == 0) {
    k.have_saved = true;
    screen::detail::EnsureRestoreRegistered();
    EnterRaw(k);
  }
  StartWaiting(k);
  // After every idle wait, what woke it is taken in: keys are kept for
  // KeyPressed, and an input that has ended is noticed at once and no longer
  // watched, so that Idle() never wakes for ever on it.
  AddIdleHook([] {
    std::lock_guard<std::mutex> lock(Mu());
    if (!K().scripted) ReadAvailable(K());
  });
}

// The PC's extended key codes (0 followed by the scan code) for the keys a
// terminal sends as escape sequences.
int ScanCodeOf(char final, int param) {
  switch (final) {
    case 'A': return 72;  // up
    case 'B': return 80;  // down
    case 'C': return 77;  // right
    case 'D': return 75;  // left
    case 'H': return 71;  // home
    case 'F': return 79;  // end
    case 'P': return 59;  // F1..F4 as ESC O P..S
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    case '~':
      switch (param) {
        case 1: case 7: return 71;
        case 2: return 82;  // insert
        case 3: return 83;  // delete
        case 4: case 8: return 79;
        case 5: return 73;  // page up
        case 6: return 81;  // page down
        case 11: case 12: case 13: case 14: case 15: return 59 + param - 11;
        case 17: case 18: case 19: case 20: case 21: return 64 + param - 17;
        default: return 0;
      }
    default:
      return 0;
  }
}

// Terminal bytes as PC keys: a lone ESC is Escape (27); a cursor or function
// key's sequence becomes 0 and its scan code, so that it is never taken for
// Escape; unknown sequences are dropped; Backspace (7Fh) is 8.
void TranslateTerminal(Keyboard& k, const std::string& bytes, bool more_may_follow) {
  std::string in = k.partial + bytes;
  k.partial.clear();
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c != 27) {
      k.pending.push_back(c == 0x7F ? 8 : c);
      ++i;
      continue;
    }
    if (i + 1 >= in.size() && more_may_follow) {
      k.partial = in.substr(i);
      return;
    }
    if (i + 1 >= in.size() || (in[i + 1] != '[' && in[i + 1] != 'O')) {
      k.pending.push_back(27);
      ++i;
      continue;
    }
    size_t j = i + 2;
    int param = 0;
    while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == ';')) {
      if (in[j] == ';') param = 0;  // only the last parameter's first number matters here
      else if (param < 1000) param = param * 10 + (in[j] - '0');
      ++j;
    }
    if (j >= in.size()) {
      if (more_may_follow) {
        k.partial = in.substr(i);  // finish it with the next read
      } else {
        k.pending.push_back(27);
        for (size_t m = i + 1; m < in.size(); ++m) k.pending.push_back(static_cast<unsigned char>(in[m]));
      }
      return;
    }
    int scan = ScanCodeOf(in[j], param);
    if (scan != 0) {
      k.pending.push_back(0);
      k.pending.push_back(static_cast<uint8_t>(scan));
    }
    i = j + 1;
  }
}

// Takes what standard input has ready, without waiting.
void ReadAvailable(Keyboard& k) {
  if (k.at_eof || k.suspended || !k.initialised) return;
  if (k.pending.size() >= kMaxPending) {
    StopWaiting(k);
    return;
  }
  StartWaiting(k);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int r = poll(&p, 1, 0);
  if (r <= 0) return;
  if (p.revents & POLLNVAL) {
    k.at_eof = true;
    StopWaiting(k);
    return;
  }
  char buf[256];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // End of input (or a terminal that hung up): no key will come again.
    // Idle() must stop watching, or it would wake at once for ever.
    k.at_eof = true;
    StopWaiting(k);
    if (!k.partial.empty()) TranslateTerminal(k, "", false);
    return;
  }
  std::string bytes(buf, static_cast<size_t>(n));
  if (k.is_tty) {
    // A sequence that a read cuts is finished by the bytes already on their way.
    TranslateTerminal(k, bytes, true);
    if (!k.partial.empty()) {
      pollfd q{STDIN_FILENO, POLLIN, 0};
      if (poll(&q, 1, 0) <= 0) TranslateTerminal(k, "", false);
    }
  } else {
    for (char c : bytes) k.pending.push_back(static_cast<uint8_t>(c));
  }
}

bool KeyWaitingLocked(Keyboard& k) {
  if (k.scripted) return !k.script.empty();
  InitLocked(k);
  if (!k.suspended) EnterRaw(k);  // taken back after an earlier restore
  if (k.pending.empty()) ReadAvailable(k);
  return !k.pending.empty();
}

}  // namespace

bool KeyPressed() {
  std::lock_guard<std::mutex> lock(Mu());
  return KeyWaitingLocked(K());
}

uint8_t ReadKey() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(Mu());
      Keyboard& k = K();
      if (KeyWaitingLocked(k)) {
        std::deque<uint8_t>& q = k.scripted ? k.script : k.pending;
        uint8_t key = q.front();
        q.pop_front();
        return key;
      }
      // No key can come from a script that has run out, from an input at its
      // end, or while a child program reads the terminal: 0 rather than a
      // wait without end.
      if (k.scripted || k.at_eof || k.suspended) return 0;
    }
    Idle(kKeyWaitStep);
  }
}

void Suspend() {
  {
    std::lock_guard<std::mutex> lock(Mu());
    Keyboard& k = K();
    if (k.suspended) return;
    k.suspended = true;
    LeaveRaw(k);
    StopWaiting(k);  // the child reads stdin now; its keys must not wake Idle()
  }
  screen::detail::SuspendOutput();
}

void Resume() {
  {
    std::lock_guard<std::mutex> lock(Mu());
    Keyboard& k = K();
    if (!k.suspended) return;
    k.suspended = false;
    if (k.initialised) {
      EnterRaw(k);
      StartWaiting(k);
    }
  }
  screen::detail::ResumeOutput();
}

void UseScriptedKeys(bool on) {
  std::lock_guard<std::mutex> lock(Mu());
  Keyboard& k = K();
  k.scripted = on;
  k.script.clear();
  // Standard input is not read while a script plays, so it must not wake Idle().
  if (on) StopWaiting(k);
  else StartWaiting(k);
}

void PushKeys(std::string_view keys) {
  {
    std::lock_guard<std::mutex> lock(Mu());
    for (char c : keys) K().script.push_back(static_cast<uint8_t>(c));
  }
  Wake();
}

namespace detail {

void Init() {
  std::lock_guard<std::mutex> lock(Mu());
  InitLocked(K());
}

void LeaveRawMode() {
  std::lock_guard<std::mutex> lock(Mu());
  LeaveRaw(K());
}

}  // namespace detail
}  // namespace machine::keyboard
