// The virtual Hayes modem: a command interpreter in front of a TCP dialler.
//
// The modem has no thread of its own. The line thread's Read() waits on the
// socket and on a wake-up eventfd, and on the way drives the dial time limit
// (S7), the answer window (S9) and the escape guard time (S12); Write(),
// SetControl() and Status() may come from another thread. All state sits
// behind one mutex that is never held across a blocking wait; the socket is
// shared by reference count so that a hang-up on one thread cannot close it
// under a poll on another.
//
// One file of some 900 lines: the command interpreter and the dialler are
// one object whose state sits behind that one mutex; apart, each half would
// reach into the other's locked state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/line/fd_io.h"
#include "machine/line/line.h"
#include "machine/modem/answer_signal.h"
#include "machine/modem/phonebook.h"
#include "machine/runtime/diagnostics.h"
#include "machine/runtime/runtime.h"

namespace machine {

namespace {

// Result codes: the number is the ATV0 form, the text the ATV1 form. With
// ATV0 every connection answers the plain code 1 whatever the rate.
enum class Result { kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kNoDialtone = 6, kBusy = 7, kNoAnswer = 8 };

const char* ResultText(Result r) {
  switch (r) {
    case Result::kOk: return "OK";
    case Result::kConnect: return "CONNECT";
    case Result::kRing: return "RING";
    case Result::kNoCarrier: return "NO CARRIER";
    case Result::kError: return "ERROR";
    case Result::kNoDialtone: return "NO DIALTONE";
    case Result::kBusy: return "BUSY";
    case Result::kNoAnswer: return "NO ANSWER";
  }
  return "ERROR";
}

constexpr size_t kRegisterCount = 38;        // S0..S37
constexpr size_t kMaxCommandLine = 255;      // characters after "AT"
constexpr size_t kMaxHeld = 64 * 1024;       // data kept while in online command mode
constexpr long kDefaultRate = 38400;
// After a hang-up the connection is kept, read and discarded, until the far
// end has acknowledged what was sent to it, for at most this long.
constexpr double kLingerSeconds = 10.0;
constexpr double kLingerAtExitSeconds = 2.0;

// Factory settings of the S registers (Hayes meanings).
std::array<uint8_t, kRegisterCount> DefaultRegisters() {
  std::array<uint8_t, kRegisterCount> s{};
  s[2] = '+';   // escape character
  s[3] = 13;    // command line end
  s[4] = 10;    // line feed in replies
  s[5] = 8;     // backspace
  s[6] = 2;     // wait for dial tone, seconds (not used: there is no dial tone)
  s[7] = 50;    // wait for carrier, seconds
  s[8] = 2;     // comma pause, seconds (not used: commas are ignored)
  // Answer window after the connection is made, tenths (0: none): long
  // enough for a busy line over most internet paths, short because a PALVO
  // host says nothing until the caller speaks, so every call waits it out,
  // and the host waits only 1.5 s for the caller's probe.
  s[9] = 2;
  s[10] = 14;   // carrier loss delay, tenths
  s[11] = 95;   // touch-tone duration, milliseconds
  s[12] = 50;   // escape guard time, fiftieths of a second
  return s;
}

// Takes whatever the far end has sent and throws it away; true when the far
// end has closed its side. Closing a TCP socket with unread data resets the
// connection, which would throw away what this side has sent but the far end
// has not yet taken.
bool DiscardIncoming(int fd) {
  uint8_t scratch[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t r = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

// Bytes sent but not yet acknowledged by the far end.
int Unacknowledged(int fd) {
  int pending = 0;
  if (ioctl(fd, SIOCOUTQ, &pending) != 0) return 0;
  return pending;
}

// The connection: shared so that a Read polling it keeps the descriptor
// alive while a Write or SetControl hangs up.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd < 0) return;
    DiscardIncoming(fd);
    close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Numeric addresses only, and "localhost" as the loopback addresses: a name
// lookup could wait on the network, and a dial must never block.
std::vector<Target> Resolve(const modem::Destination& dest) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const char* node = dest.host.c_str();
  std::string lower = dest.host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") {
    node = nullptr;  // without AI_PASSIVE: the loopback addresses
  } else {
    hints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* list = nullptr;
  std::vector<Target> out;
  if (getaddrinfo(node, dest.port.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.family = ai->ai_family;
    out.push_back(t);
  }
  freeaddrinfo(list);
  return out;
}

class VirtualModem final : public Line {
 public:
  explicit VirtualModem(std::string phonebook) : phonebook_(std::move(phonebook)) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    regs_ = DefaultRegisters();
  }

  ~VirtualModem() override {
    // Calls hung up a moment ago still get a short while to deliver their
    // last bytes (the program may end right after a hang-up).
    const double until = SteadySeconds() + kLingerAtExitSeconds;
    for (auto& c : closing_) {
      while (SteadySeconds() < until && Unacknowledged(c.sock->fd) > 0 && !DiscardIncoming(c.sock->fd)) {
        pollfd p{c.sock->fd, POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    closing_.clear();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override;
  void InterruptRead() override;
  bool Write(const uint8_t* buf, size_t n) override;
  void SetControl(bool dtr, bool rts) override;
  ModemStatus Status() override;
  void SetFormat(long bps, uint8_t lcr) override;
  int HandOverFd() override;
  std::string Describe() const override { return "modem"; }

 private:
  enum class State {
    kCommand,        // no call; commands are read
    kDialing,        // a connect is in progress
    kAnswering,      // connected; the far end may still turn the call away (S9)
    kOnline,         // data passes both ways
    kOnlineCommand,  // a call is up, but commands are read (after +++)
  };

  bool ConnectedLocked() const { return state_ == State::kOnline || state_ == State::kOnlineCommand; }

  void SignalLocked() {
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
  }
  void DrainWake() {
    uint64_t value;
    while (read(wake_fd_, &value, sizeof value) == sizeof value) {
    }
  }

  void QueueLocked(std::string_view bytes) {
    if (bytes.empty()) return;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    SignalLocked();
  }
  void QueueResultLocked(Result r, long rate = 0);
  void QueueInfoLocked(const std::string& text);

  void TickLocked();
  double NextDeadlineLocked() const;  // seconds from now, < 0 when none

  void CommandByteLocked(uint8_t b);
  void ExecuteLocked(const std::string& line);
  void DialLocked(std::string_view dial);
  void TryNextTargetLocked();
  void DialFinishedLocked(int error);
  void ConnectedNowLocked();
  // The answer window: what the far end sent or did since the connection.
  void WatchAnswerLocked();
  void AnswerWindowOverLocked();
  // Data mode on the call that is up, announced with CONNECT <rate>.
  void GoOnlineLocked();
  // The dial ends without a call: back to command mode with `result`.
  void GiveUpDialLocked(Result result);
  void HangUpLocked(bool report);
  void ResetSettingsLocked();
  void EscapeByteLocked(uint8_t b);
  void EscapedLocked();
  bool SendAll(const std::shared_ptr<Socket>& sock, const std::vector<uint8_t>& data);

  double GuardSeconds() const { return regs_[12] / 50.0; }
  double AnswerWindowSeconds() const { return regs_[9] / 10.0; }

  // Tells on standard error why a dial found nobody; the same reason is told
  // once, not at every redial.
  void TellDialFailureLocked(const std::string& why);
  // A connect that failed: a refusal counts over any other error.
  void NoteConnectErrorLocked(int error);

  const std::string phonebook_;
  std::string last_notice_;  // the last reason a dial found nobody
  int wake_fd_ = -1;

  std::mutex mu_;
  std::mutex send_mu_;  // keeps the order of bytes from concurrent writers
  State state_ = State::kCommand;
  std::shared_ptr<Socket> sock_;
  std::deque<uint8_t> out_;   // bytes toward the UART: echo, replies, data
  std::deque<uint8_t> held_;  // data that came in while in online command mode
  bool interrupted_ = false;  // a Read() that waits is to return
  struct Closing {
    std::shared_ptr<Socket> sock;
    double until;  // steady seconds
  };
  std::vector<Closing> closing_;  // hung up, still delivering the last bytes

  // Settings.
  std::array<uint8_t, kRegisterCount> regs_{};
  bool echo_ = true;
  bool verbal_ = true;
  bool quiet_ = false;
  long rate_ = kDefaultRate;
  bool dtr_ = false;

  // Command line being typed.
  bool in_command_ = false;
  bool overflow_ = false;
  std::string line_;
  std::string last_line_;

  // Dialling.
  std::vector<Target> targets_;
  size_t next_target_ = 0;
  bool refused_ = false;
  int connect_error_ = 0;  // errno of the dial's failed connects, ECONNREFUSED first
  std::string dialled_;    // host:port of the dial, as told
  double dial_deadline_ = 0;

  // The answer window: its end, and the far end's first bytes while they
  // still read as the busy line (at most its length; they are the call's
  // first data when the call goes on).
  double answer_deadline_ = 0;
  std::string answer_bytes_;

  // Escape detection on the data sent while online.
  double last_tx_ = 0;
  double last_plus_ = 0;
  int plus_count_ = 0;
  bool escape_pending_ = false;
  double escape_at_ = 0;
};

void VirtualModem::QueueResultLocked(Result r, long rate) {
  if (quiet_) return;
  std::string text;
  const char cr = static_cast<char>(regs_[3]);
  const char lf = static_cast<char>(regs_[4]);
  if (verbal_) {
    std::string word = ResultText(r);
    if (r == Result::kConnect && rate > 0) word += " " + std::to_string(rate);
    text = std::string{cr, lf} + word + std::string{cr, lf};
  } else {
    text = std::to_string(static_cast<int>(r)) + cr;
  }
  QueueLocked(text);
}

void VirtualModem::QueueInfoLocked(const std::string& text) {
  const char cr = static_cast<char>(regs_[3]);
  const char lf = static_cast<char>(regs_[4]);
  if (verbal_) {
    QueueLocked(std::string{cr, lf} + text + std::string{cr, lf});
  } else {
    QueueLocked(text + std::string{cr, lf});
  }
}

void VirtualModem::ResetSettingsLocked() {
  regs_ = DefaultRegisters();
  echo_ = true;
  verbal_ = true;
  quiet_ = false;
}

// Time-driven transitions: a connect finishing or running out of S7, and the
// silence after "+++" that completes the escape.
void VirtualModem::TickLocked() {
  if (!closing_.empty()) {
    const double now = SteadySeconds();
    std::erase_if(closing_, [now](const Closing& c) {
      bool far_end_closed = DiscardIncoming(c.sock->fd);
      return now >= c.until || Unacknowledged(c.sock->fd) == 0 || far_end_closed;
    });
  }
  if (state_ == State::kDialing && sock_) {
    pollfd p{sock_->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(sock_->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      DialFinishedLocked(error);
    }
  }
  if (state_ == State::kDialing && Uptime() >= dial_deadline_) {
    sock_.reset();
    TellDialFailureLocked(dialled_ + ": no answer within " + std::to_string(regs_[7]) +
                          " seconds (S7): the address takes no calls (a firewall, or a machine that is down); "
                          "check it and the phone book");
    GiveUpDialLocked(Result::kNoAnswer);
    SignalLocked();
  }
  if (state_ == State::kAnswering) WatchAnswerLocked();
  if (state_ == State::kOnline && escape_pending_ && Uptime() - escape_at_ >= GuardSeconds()) {
    EscapedLocked();
  }
}

void VirtualModem::EscapedLocked() {
  escape_pending_ = false;
  plus_count_ = 0;
  state_ = State::kOnlineCommand;
  QueueResultLocked(Result::kOk);
  SignalLocked();
}

double VirtualModem::NextDeadlineLocked() const {
  double now = Uptime();
  if (state_ == State::kDialing) return std::max(0.0, dial_deadline_ - now);
  if (state_ == State::kAnswering) return std::max(0.0, answer_deadline_ - now);
  if (state_ == State::kOnline && escape_pending_) return std::max(0.0, escape_at_ + GuardSeconds() - now);
  return -1;
}

void VirtualModem::HangUpLocked(bool report) {
  const bool had_call = state_ != State::kCommand;
  if (sock_) {
    // Shutdown reaches the far end even while another holder of the
    // descriptor (a Read in poll, a child program) still has it open.
    if (ConnectedLocked()) {
      shutdown(sock_->fd, SHUT_WR);
      DiscardIncoming(sock_->fd);
      closing_.push_back({std::move(sock_), SteadySeconds() + kLingerSeconds});
    }
    sock_.reset();
  }
  targets_.clear();
  held_.clear();
  answer_bytes_.clear();
  escape_pending_ = false;
  plus_count_ = 0;
  state_ = State::kCommand;
  if (report && had_call) QueueResultLocked(Result::kNoCarrier);
  SignalLocked();
}

void VirtualModem::ConnectedNowLocked() {
  // The descriptor may be handed to a child program, which expects an
  // ordinary blocking socket; this side uses MSG_DONTWAIT on every call.
  int flags = fcntl(sock_->fd, F_GETFL);
  if (flags >= 0) fcntl(sock_->fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(sock_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  targets_.clear();
  if (AnswerWindowSeconds() > 0) {
    state_ = State::kAnswering;
    answer_deadline_ = Uptime() + AnswerWindowSeconds();
    answer_bytes_.clear();
    WatchAnswerLocked();
  } else {
    GoOnlineLocked();
  }
  SignalLocked();
}

// A far end that is busy ends the call at once, with nothing or with the busy
// line; a real answer is any other byte, or silence to the window's end.
// Bytes are taken only as far as they still match the busy line, so a far end
// that floods costs nothing here, and the taken ones go on as the call's data.
void VirtualModem::WatchAnswerLocked() {
  const std::string_view busy = modem::kBusyLine;
  while (state_ == State::kAnswering) {
    char got[16];
    static_assert(sizeof got >= modem::kBusyLine.size());
    const size_t room = busy.size() - answer_bytes_.size();
    ssize_t r = recv(sock_->fd, got, room, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {  // closed or reset: turned away
      sock_.reset();
      answer_bytes_.clear();
      GiveUpDialLocked(Result::kBusy);
      return;
    }
    answer_bytes_.append(got, static_cast<size_t>(r));
    if (busy.substr(0, answer_bytes_.size()) != answer_bytes_) {
      AnswerWindowOverLocked();
      return;
    }
    if (answer_bytes_.size() == busy.size()) {
      sock_.reset();
      answer_bytes_.clear();
      GiveUpDialLocked(Result::kBusy);
      return;
    }
  }
  if (state_ == State::kAnswering && Uptime() >= answer_deadline_) AnswerWindowOverLocked();
}

void VirtualModem::AnswerWindowOverLocked() {
  GoOnlineLocked();
  QueueLocked(answer_bytes_);
  answer_bytes_.clear();
}

void VirtualModem::GoOnlineLocked() {
  state_ = State::kOnline;
  last_tx_ = Uptime();
  plus_count_ = 0;
  escape_pending_ = false;
  QueueResultLocked(Result::kConnect, rate_);
}

void VirtualModem::GiveUpDialLocked(Result result) {
  targets_.clear();
  state_ = State::kCommand;
  QueueResultLocked(result);
}

void VirtualModem::DialFinishedLocked(int error) {
  if (error == 0) {
    ConnectedNowLocked();
    return;
  }
  NoteConnectErrorLocked(error);
  sock_.reset();
  TryNextTargetLocked();
}

// Starts connects until one is in progress or made; when every address has
// failed, a refusal anywhere reads as BUSY, anything else as NO CARRIER.
void VirtualModem::TryNextTargetLocked() {
  while (next_target_ < targets_.size()) {
    const Target& t = targets_[next_target_++];
    int fd = socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sock_ = std::make_shared<Socket>(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) {
      ConnectedNowLocked();
      return;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
      SignalLocked();  // a Read in progress must start watching the socket
      return;
    }
    NoteConnectErrorLocked(errno);
    sock_.reset();
  }
  if (refused_)
    TellDialFailureLocked(dialled_ + ": " + std::strerror(ECONNREFUSED) +
                          ": no palvo-answer listens on that port, or it has stopped answering (the modem says "
                          "BUSY); check the other node's answering side, or the address in the phone book");
  else if (connect_error_ != 0)
    TellDialFailureLocked(dialled_ + ": " + std::strerror(connect_error_) + " (the modem says NO CARRIER)");
  else
    TellDialFailureLocked(dialled_ + ": not dialled: the virtual modem dials numeric addresses and localhost "
                          "only; write the address in digits");
  GiveUpDialLocked(refused_ ? Result::kBusy : Result::kNoCarrier);
}

void VirtualModem::NoteConnectErrorLocked(int error) {
  if (error == ECONNREFUSED) refused_ = true;
  if (!refused_ || error == ECONNREFUSED) connect_error_ = error;
}

void VirtualModem::TellDialFailureLocked(const std::string& why) {
  if (why != last_notice_) diagnostics::Notice(why);
  last_notice_ = why;
}

void VirtualModem::DialLocked(std::string_view dial) {
  if (ConnectedLocked()) {
    QueueResultLocked(Result::kError);
    return;
  }
  std::string why;
  auto dest = modem::ResolveDialString(dial, phonebook_, &why);
  if (!dest) {
    // The result code alone does not say which file was looked at.
    TellDialFailureLocked(why);
    QueueResultLocked(Result::kNoCarrier);
    return;
  }
  targets_ = Resolve(*dest);
  next_target_ = 0;
  refused_ = false;
  connect_error_ = 0;
  dialled_ = (dest->host.find(':') != std::string::npos ? "[" + dest->host + "]" : dest->host) + ":" + dest->port;
  state_ = State::kDialing;
  dial_deadline_ = Uptime() + regs_[7];
  TryNextTargetLocked();
}

// One command line, "AT" and all. Commands run left to right; the first one
// not understood ends the line with ERROR (those before it have taken
// effect). D and O end the line and answer for themselves.
void VirtualModem::ExecuteLocked(const std::string& line) {
  if (overflow_) {
    overflow_ = false;
    QueueResultLocked(Result::kError);
    return;
  }
  size_t i = 2;  // after "AT"
  auto upper_at = [&](size_t k) { return static_cast<char>(std::toupper(static_cast<unsigned char>(line[k]))); };
  auto number = [&](long* value) {  // digits, none meaning 0; false when absurdly long
    long v = 0;
    int digits = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
      v = v * 10 + (line[i++] - '0');
      if (++digits > 3) return false;
    }
    *value = v;
    return true;
  };
  while (i < line.size()) {
    char c = upper_at(i++);
    long n = 0;
    switch (c) {
      case ' ':
        continue;
      case 'D':
        DialLocked(std::string_view(line).substr(i));
        return;
      case 'O':
        if (!number(&n) || n > 1) break;
        if (!ConnectedLocked()) {
          QueueResultLocked(Result::kNoCarrier);
          return;
        }
        GoOnlineLocked();
        out_.insert(out_.end(), held_.begin(), held_.end());
        held_.clear();
        SignalLocked();
        return;
      case 'E':
        if (!number(&n) || n > 1) break;
        echo_ = n == 1;
        continue;
      case 'V':
        if (!number(&n) || n > 1) break;
        verbal_ = n == 1;
        continue;
      case 'Q':
        if (!number(&n) || n > 1) break;
        quiet_ = n == 1;
        continue;
      case 'H':
        if (!number(&n) || n > 1) break;
        if (n == 0) HangUpLocked(false);
        continue;
      case 'Z':
        if (!number(&n) || n > 1) break;
        HangUpLocked(false);
        ResetSettingsLocked();
        continue;
      case 'X':  // result code set: accepted, replies stay as they are
        if (!number(&n) || n > 4) break;
        continue;
      case 'M':  // speaker: there is none
      case 'L':
        if (!number(&n) || n > 3) break;
        continue;
      case '&': {
        if (i >= line.size()) break;
        char amp = upper_at(i++);
        if (amp == 'F') {
          if (!number(&n) || n != 0) break;
          ResetSettingsLocked();
          continue;
        }
        if (amp == 'C' || amp == 'W') {  // DCD always follows the carrier; nothing to store
          if (!number(&n) || n > 1) break;
          continue;
        }
        if (amp == 'D') {  // DTR falling always hangs up
          if (!number(&n) || n > 3) break;
          continue;
        }
        break;
      }
      case 'S': {
        long reg = 0;
        if (!number(&reg) || reg >= static_cast<long>(kRegisterCount) || i >= line.size()) break;
        if (line[i] == '?') {
          ++i;
          char text[4];
          std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(regs_[reg]));
          QueueInfoLocked(text);
          continue;
        }
        if (line[i] != '=') break;
        ++i;
        long value = 0;
        if (!number(&value) || value > 255) break;
        if (reg == 7 && value == 0) break;  // a dial must end by itself
        if ((reg == 3 || reg == 4 || reg == 5) && value > 127) break;
        regs_[reg] = static_cast<uint8_t>(value);
        continue;
      }
      default:
        break;
    }
    QueueResultLocked(Result::kError);
    return;
  }
  QueueResultLocked(Result::kOk);
}

// Command mode input. Every byte is echoed (with E1); a command line starts
// at "AT" (or "A/", which repeats the last one at once) and ends with S3;
// S5 takes back the last character; anything outside a command is ignored.
void VirtualModem::CommandByteLocked(uint8_t b) {
  if (echo_) QueueLocked(std::string(1, static_cast<char>(b)));
  const char c = static_cast<char>(std::toupper(b));
  if (!in_command_) {
    if (c == 'A') {
      in_command_ = true;
      overflow_ = false;
      line_ = "A";
    }
    return;
  }
  if (line_.size() == 1) {  // after the 'A'
    if (c == 'T') {
      line_ += 'T';
    } else if (c == '/') {
      in_command_ = false;
      if (last_line_.empty()) {
        QueueResultLocked(Result::kOk);
      } else {
        ExecuteLocked(last_line_);
      }
    } else if (c != 'A') {
      in_command_ = false;
    }
    return;
  }
  if (b == regs_[3]) {
    in_command_ = false;
    if (!overflow_) last_line_ = line_;
    ExecuteLocked(line_);
    return;
  }
  if (b == regs_[5]) {
    line_.pop_back();
    if (line_.empty()) in_command_ = false;
    return;
  }
  if (b < 32 || b == 127) return;
  if (line_.size() >= kMaxCommandLine + 2) {
    overflow_ = true;
    return;
  }
  line_ += static_cast<char>(b);
}

// The +++ escape: a guard time of silence, three escape characters each
// within the guard time of the one before, and a guard time of silence after
// (checked by TickLocked). The characters are sent on to the far end. With
// S12=0 timing plays no part and the third character escapes at once.
void VirtualModem::EscapeByteLocked(uint8_t b) {
  const double now = Uptime();
  const double guard = GuardSeconds();
  if (regs_[2] <= 127 && b == regs_[2]) {
    if (plus_count_ > 0 && plus_count_ < 3 && (guard == 0 || now - last_plus_ < guard)) {
      ++plus_count_;
    } else {
      plus_count_ = (now - last_tx_ >= guard) ? 1 : 0;
    }
    last_plus_ = now;
    escape_pending_ = plus_count_ == 3;
    if (escape_pending_) escape_at_ = now;
  } else {
    plus_count_ = 0;
    escape_pending_ = false;
  }
  last_tx_ = now;
}

size_t VirtualModem::Read(uint8_t* buf, size_t max, int timeout_ms) {
  if (max == 0) return 0;
  using Steady = std::chrono::steady_clock;
  const auto until = Steady::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  bool connected = false;
  for (bool first = true;; first = false) {
    std::shared_ptr<Socket> sock;
    short events = 0;
    double next = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      TickLocked();
      if (!out_.empty()) {
        size_t n = std::min(max, out_.size());
        std::copy_n(out_.begin(), n, buf);
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
        return n;
      }
      // The carrier changing ends the read, so that the line's thread shows
      // it at once (with ATQ1 no result code says so).
      if (first) connected = ConnectedLocked();
      if (connected != ConnectedLocked()) return 0;
      if (interrupted_) {
        interrupted_ = false;
        return 0;
      }
      if (state_ == State::kOnline || (state_ == State::kOnlineCommand && held_.size() < kMaxHeld)) {
        uint8_t* into = buf;
        size_t room = max;
        uint8_t scratch[4096];
        if (state_ == State::kOnlineCommand) {
          into = scratch;
          room = std::min(sizeof scratch, kMaxHeld - held_.size());
        }
        ssize_t r = recv(sock_->fd, into, room, MSG_DONTWAIT);
        if (r > 0) {
          if (state_ == State::kOnline) return static_cast<size_t>(r);
          held_.insert(held_.end(), scratch, scratch + r);
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          HangUpLocked(true);  // the far end has gone: a dropped call
          continue;
        }
        events = POLLIN;
      } else if (state_ == State::kDialing) {
        events = POLLOUT;
      } else if (state_ == State::kAnswering) {
        events = POLLIN;
      }
      if (events) sock = sock_;
      next = NextDeadlineLocked();
    }
    const auto now = Steady::now();
    if (now >= until) return 0;
    long wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (next >= 0) wait = std::min(wait, static_cast<long>(std::ceil(next * 1000.0)) + 1);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock ? sock->fd : -1, events, 0}};
    poll(fds, sock ? 2 : 1, static_cast<int>(std::max(1L, wait)));
    if (fds[0].revents) DrainWake();
  }
}

bool VirtualModem::SendAll(const std::shared_ptr<Socket>& sock, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> send_lock(send_mu_);
  using Steady = std::chrono::steady_clock;
  size_t done = 0;
  auto last_progress = Steady::now();
  while (done < data.size()) {
    ssize_t r = send(sock->fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      last_progress = Steady::now();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A far end that takes nothing as long as a line's write limit is gone.
      long left = static_cast<long>(fdio::kWriteLimit * 1000) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - last_progress).count();
      if (left > 0) {
        pollfd p{sock->fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min(left, 200L)));
        // Keep going only while this is still the call in progress.
        std::lock_guard<std::mutex> lock(mu_);
        if (sock_ == sock) continue;
        return false;
      }
    }
    break;
  }
  if (done == data.size()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (sock_ == sock) HangUpLocked(true);
  return false;
}

bool VirtualModem::Write(const uint8_t* buf, size_t n) {
  bool ok = true;
  size_t i = 0;
  while (i < n) {
    // Bytes for the far end are gathered until the end of the buffer or an
    // escape to command mode, and sent before the rest is looked at (a
    // command after the escape may hang up).
    std::vector<uint8_t> data;
    std::shared_ptr<Socket> sock;
    {
      std::lock_guard<std::mutex> lock(mu_);
      TickLocked();
      for (; i < n; ++i) {
        const uint8_t b = buf[i];
        if (state_ == State::kOnline) {
          EscapeByteLocked(b);
          data.push_back(b);
          if (escape_pending_ && GuardSeconds() == 0) {
            EscapedLocked();
            ++i;
            break;
          }
        } else if (state_ == State::kDialing || state_ == State::kAnswering) {
          // Any character gives up the dial; the character itself is lost.
          sock_.reset();
          targets_.clear();
          answer_bytes_.clear();
          state_ = State::kCommand;
          QueueResultLocked(Result::kNoCarrier);
          SignalLocked();
        } else {
          CommandByteLocked(b);
        }
      }
      sock = sock_;
    }
    if (!data.empty() && !(sock && SendAll(sock, data))) ok = false;
  }
  return ok;
}

void VirtualModem::InterruptRead() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  SignalLocked();
}

void VirtualModem::SetControl(bool dtr, bool rts) {
  (void)rts;  // the modem always takes data: no flow control toward it
  std::lock_guard<std::mutex> lock(mu_);
  TickLocked();
  const bool falling = dtr_ && !dtr;
  dtr_ = dtr;
  if (falling) HangUpLocked(true);
}

ModemStatus VirtualModem::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  TickLocked();
  ModemStatus s;
  s.dcd = ConnectedLocked();
  s.cts = true;
  s.dsr = true;
  s.ri = false;
  return s;
}

void VirtualModem::SetFormat(long bps, uint8_t lcr) {
  (void)lcr;
  std::lock_guard<std::mutex> lock(mu_);
  if (bps > 0) rate_ = bps;
}

int VirtualModem::HandOverFd() {
  std::lock_guard<std::mutex> lock(mu_);
  TickLocked();
  return ConnectedLocked() && sock_ ? sock_->fd : -1;
}

}  // namespace

std::unique_ptr<Line> MakeVirtualModem(const std::string& phonebook_path) {
  return std::make_unique<VirtualModem>(phonebook_path);
}

}  // namespace machine
