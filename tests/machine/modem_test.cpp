// The virtual Hayes modem, driven directly as a line: command bytes in,
// replies out, calls over TCP to listeners on this machine's loopback.
//
// One file of some 600 lines: the tests share the loopback listeners and the
// command helpers at the top.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/line/line.h"
#include "machine/runtime/runtime.h"

namespace machine {
namespace {

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next call, or -1 when none came within the time.
  int Accept(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens: connecting to it is refused.
int RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Reads what the peer sends until `n` bytes came or the time is up.
std::string PeerRead(int fd, size_t n, int timeout_ms = 2000) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// True when the peer's end reports end of file within the time.
bool PeerSeesEof(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    book_ = ::testing::TempDir() + "modem_test_book_" + std::to_string(getpid()) + ".txt";
    std::remove(book_.c_str());
    modem_ = MakeVirtualModem(book_);
    modem_->SetControl(true, true);
  }
  void TearDown() override {
    modem_.reset();
    for (int fd : peers_) close(fd);
    std::remove(book_.c_str());
    SetClock(nullptr);
  }

  void Book(const std::string& text) {
    std::ofstream out(book_, std::ios::trunc);
    out << text;
  }
  void Send(const std::string& bytes) {
    ASSERT_TRUE(modem_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Everything that is ready now (replies to commands are ready as soon as
  // the command line is written).
  std::string Now() {
    std::string got;
    uint8_t buf[512];
    while (size_t n = modem_->Read(buf, sizeof buf, 0)) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }
  // Reads until `want` has come (real time, bounded); returns all read.
  std::string Until(const std::string& want, int timeout_ms = 2000) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      uint8_t buf[512];
      size_t n = modem_->Read(buf, sizeof buf, 20);
      got.append(reinterpret_cast<char*>(buf), n);
    }
    return got;
  }
  // Command line with the echo switched off, returning the reply.
  std::string Command(const std::string& line) {
    Send(line + "\r");
    return Now();
  }
  // The next call at the listener; the modem is kept going meanwhile, so that
  // it tries the next address after one that refused (localhost is ::1 first).
  int AcceptWhileDialling(Listener& listener) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < until) {
      modem_->Status();
      fd = listener.Accept(10);
    }
    return fd;
  }
  // The far end takes the call and says nothing, as a PALVO host does until
  // the caller speaks: the modem's answer window (S9) passes on the test's
  // clock. Returns the peer's fd.
  int TakeCall(Listener& listener) {
    int fd = AcceptWhileDialling(listener);
    EXPECT_GE(fd, 0);
    if (fd >= 0) peers_.push_back(fd);
    modem_->Status();  // the modem sees the connection made: its window begins
    clock_.Advance(kAnswerWindow);
    return fd;
  }
  // Dials `where` and takes the call at the listener; returns the peer's fd.
  int Call(Listener& listener, const std::string& where) {
    Send("ATD" + where + "\r");
    int fd = TakeCall(listener);
    std::string got = Until("CONNECT 38400\r\n");
    EXPECT_NE(got.find("\r\nCONNECT 38400\r\n"), std::string::npos) << got;
    return fd;
  }

  static constexpr int kFactoryS9 = 2;  // the answer window, tenths
  static constexpr double kAnswerWindow = kFactoryS9 / 10.0;

  FakeClock clock_;
  std::string book_;
  std::unique_ptr<Line> modem_;
  std::vector<int> peers_;
};

constexpr const char* kOk = "\r\nOK\r\n";
constexpr const char* kError = "\r\nERROR\r\n";

TEST_F(ModemTest, EchoesCommandsUntilToldNotTo) {
  Send("AT\r");
  EXPECT_EQ(Now(), std::string("AT\r") + kOk);
  Send("ATE0\r");
  EXPECT_EQ(Now(), std::string("ATE0\r") + kOk);
  Send("AT\r");
  EXPECT_EQ(Now(), kOk);
  Send("ATE1\r");
  EXPECT_EQ(Now(), kOk);
  Send("at\r");
  EXPECT_EQ(Now(), std::string("at\r") + kOk);
  EXPECT_FALSE(modem_->Status().dcd);
  EXPECT_TRUE(modem_->Status().cts);
  EXPECT_TRUE(modem_->Status().dsr);
}

TEST_F(ModemTest, AnswersEachCommandLine) {
  Command("ATE0");
  Now();
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"AT", kOk},
      {"ATE0V1Q0", kOk},
      {"AT E0 V1", kOk},
      {"ATH", kOk},
      {"ATH0", kOk},
      {"ATS7=30", kOk},
      {"ATS0=0S12=50", kOk},
      {"ATX4M0L0&C1&D2", kOk},
      {"ATS7?", "\r\n030\r\n" + std::string(kOk)},
      {"ATS7=5S7?S2?", "\r\n005\r\n\r\n043\r\n" + std::string(kOk)},
      {"ATJ", kError},
      {"ATE2", kError},
      {"ATS38=1", kError},
      {"ATS7=256", kError},
      {"ATS7=0", kError},
      {"ATS7", kError},
      {"ATS7=1J", kError},
      {"AT&Q", kError},
      {"ATE0V1J", kError},
      {"ATO", "\r\nNO CARRIER\r\n"},  // no call to go back to
      {"hello", ""},                  // not a command: ignored
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.line), c.reply) << c.line;
}

TEST_F(ModemTest, ResetsPutTheSettingsBack) {
  for (const char* reset : {"ATZ", "AT&F"}) {
    Command("ATE0V0S7=9S12=10");
    // The reply already comes with the factory settings; the echo returns
    // for the next line.
    EXPECT_EQ(Command(reset), kOk) << reset;
    Send("ATS7?S12?\r");
    EXPECT_EQ(Now(), "ATS7?S12?\r\r\n050\r\n\r\n050\r\n" + std::string(kOk)) << reset;
  }
}

TEST_F(ModemTest, EditsAndRepeatsCommandLines) {
  Command("ATE0");
  // Backspace takes back the bad letter; characters before "AT" are noise.
  EXPECT_EQ(Command("ATJ\bS7=20"), kOk);
  EXPECT_EQ(Command("xyz ATS7?"), "\r\n020\r\n" + std::string(kOk));
  // "A/" runs the last line again at once, without a carriage return.
  Send("A/");
  EXPECT_EQ(Now(), "\r\n020\r\n" + std::string(kOk));
  // A line that overflows is refused as a whole.
  EXPECT_EQ(Command("AT" + std::string(300, 'E')), kError);
  EXPECT_EQ(Command("AT"), kOk);
}

TEST_F(ModemTest, NumericAndQuietReplies) {
  Command("ATE0");
  EXPECT_EQ(Command("ATV0"), "0\r");
  EXPECT_EQ(Command("ATJ"), "4\r");
  EXPECT_EQ(Command("ATS12?"), "050\r\n0\r");
  EXPECT_EQ(Command("ATO"), "3\r");
  EXPECT_EQ(Command("ATQ1"), "");
  EXPECT_EQ(Command("ATJ"), "");
  EXPECT_EQ(Command("ATS2?"), "043\r\n");  // information text is still given
  EXPECT_EQ(Command("ATQ0V1"), kOk);
  // The line end characters of the replies follow S3 and S4.
  EXPECT_EQ(Command("ATS4=13"), "\r\rOK\r\r");
  Command("ATZ");
  EXPECT_EQ(Now(), "");
  EXPECT_EQ(Command("ATS4?"), "ATS4?\r\r\n010\r\n" + std::string(kOk));
}

TEST_F(ModemTest, DialsThroughThePhoneBookAndPassesEveryByte) {
  Listener listener;
  Book("# test book\n555-12 34   " + listener.address() + "\n");
  Send("ATDT 555 12-34\r");
  int peer = TakeCall(listener);
  ASSERT_GE(peer, 0);
  std::string got = Until("CONNECT 38400\r\n");
  EXPECT_EQ(got, "ATDT 555 12-34\r\r\nCONNECT 38400\r\n");
  EXPECT_TRUE(modem_->Status().dcd);
  EXPECT_GE(modem_->HandOverFd(), 0);

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Toward the far end: nothing is echoed or taken as a command.
  Send(all + "ATH\r");
  EXPECT_EQ(PeerRead(peer, 260), all + "ATH\r");
  EXPECT_EQ(Now(), "");
  // From the far end.
  ASSERT_EQ(send(peer, all.data(), all.size(), 0), 256);
  std::string back;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (back.size() < 256 && std::chrono::steady_clock::now() < until) {
    uint8_t buf[100];
    back.append(reinterpret_cast<char*>(buf), modem_->Read(buf, sizeof buf, 50));
  }
  EXPECT_EQ(back, all);
  EXPECT_TRUE(modem_->Status().dcd);
}

TEST_F(ModemTest, ConnectsAtTheProgrammedRateInWordsOrCode) {
  Listener listener;
  modem_->SetFormat(2400, 0x03);
  Command("ATE0");
  Send("ATDP" + listener.address() + "\r");
  ASSERT_GE(TakeCall(listener), 0);
  EXPECT_EQ(Until("2400\r\n"), "\r\nCONNECT 2400\r\n");
  modem_->SetControl(false, true);
  EXPECT_EQ(Now(), "\r\nNO CARRIER\r\n");
  modem_->SetControl(true, true);

  EXPECT_EQ(Command("ATV0"), "0\r");
  Send("ATDTlocalhost:" + std::to_string(listener.port()) + "\r");
  ASSERT_GE(TakeCall(listener), 0);
  EXPECT_EQ(Until("1\r"), "1\r");
  EXPECT_TRUE(modem_->Status().dcd);
}

TEST_F(ModemTest, FailedDialsSayWhy) {
  Listener listener;
  const int refused = RefusingPort();
  Book("100 127.0.0.1:" + std::to_string(refused) + "\n200 " + listener.address() + "\n");
  Command("ATE0");
  struct Case {
    std::string dial;
    std::string reply;
  };
  const Case cases[] = {
      {"ATDT100", "\r\nBUSY\r\n"},
      {"ATD127.0.0.1:" + std::to_string(refused), "\r\nBUSY\r\n"},
      {"ATDT999", "\r\nNO CARRIER\r\n"},         // not in the book
      {"ATDT", "\r\nNO CARRIER\r\n"},            // no number at all
      {"ATDexample.invalid:80", "\r\nNO CARRIER\r\n"},  // only numeric addresses are dialled
  };
  for (const Case& c : cases) {
    Send(c.dial + "\r");
    EXPECT_EQ(Until(c.reply.substr(2)), c.reply) << c.dial;
    EXPECT_FALSE(modem_->Status().dcd) << c.dial;
    EXPECT_EQ(modem_->HandOverFd(), -1) << c.dial;
  }
  EXPECT_EQ(Command("ATV0"), "0\r");
  Send("ATDT100\r");
  EXPECT_EQ(Until("7\r"), "7\r");
  // The book is read at every dial: the number now answers.
  Book("100 " + listener.address() + "\n");
  Send("ATDT100\r");
  ASSERT_GE(TakeCall(listener), 0);
  EXPECT_EQ(Until("1\r"), "1\r");
  EXPECT_TRUE(modem_->Status().dcd);
}

// A listener whose queue of calls is full: a further call is neither
// refused nor taken, so the dial stays in progress.
class HangingListener {
 public:
  HangingListener() : listener_(0) {
    // The kernel takes a call or two into the queue before it starts to
    // ignore them; fill it until a call no longer completes.
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~HangingListener() {
    for (int fd : fillers_) close(fd);
  }
  bool full() const { return full_; }
  std::string address() const { return listener_.address(); }

 private:
  Listener listener_;
  std::vector<int> fillers_;
  bool full_ = false;
};

TEST_F(ModemTest, ADialThatIsNotAnsweredEndsAfterS7) {
  HangingListener hanging;
  ASSERT_TRUE(hanging.full()) << "the loopback listener never stopped taking calls";
  Command("ATE0");
  EXPECT_EQ(Command("ATS7=3"), kOk);
  Send("ATD" + hanging.address() + "\r");
  EXPECT_EQ(Until("never", 100), "");
  clock_.Advance(2.9);
  EXPECT_EQ(Until("never", 50), "");
  EXPECT_FALSE(modem_->Status().dcd);
  clock_.Advance(0.2);
  EXPECT_EQ(Until("ANSWER\r\n"), "\r\nNO ANSWER\r\n");
  EXPECT_EQ(Command("AT"), kOk);
}

TEST_F(ModemTest, AnyCharacterGivesUpTheDial) {
  HangingListener hanging;
  ASSERT_TRUE(hanging.full()) << "the loopback listener never stopped taking calls";
  Send("ATD" + hanging.address() + "\r");
  EXPECT_EQ(Until("never", 100), "ATD" + hanging.address() + "\r");
  Send(" ");  // not echoed: it only stops the dial
  EXPECT_EQ(Now(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem_->Status().dcd);
  // Back in command mode at once.
  Send("AT\r");
  EXPECT_EQ(Now(), std::string("AT\r") + kOk);
  // The time limit of the abandoned dial does not fire later.
  clock_.Advance(100);
  EXPECT_EQ(Now(), "");

  // The same in the answer window: the connection made is let go.
  Listener listener;
  Send("ATD" + listener.address() + "\r");
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  peers_.push_back(peer);
  modem_->Status();
  EXPECT_EQ(Now(), "ATD" + listener.address() + "\r");
  Send(" ");
  EXPECT_EQ(Now(), "\r\nNO CARRIER\r\n");
  EXPECT_TRUE(PeerSeesEof(peer));
  clock_.Advance(kAnswerWindow);
  EXPECT_EQ(Now(), "");
  EXPECT_FALSE(modem_->Status().dcd);
}

// A far end that turns the call away right after the connection (hangs up,
// resets it, or sends the busy line) within the answer window is BUSY; any
// other byte, or silence to the window's end, makes the call, and the far
// end's bytes reach the caller whole after CONNECT.
TEST_F(ModemTest, TheAnswerWindowTellsABusyFarEndFromACall) {
  enum class End { kStaysUp, kHangsUp, kResets };
  struct Case {
    const char* what;
    int s9;
    std::string far_end_sends;
    End end;
    double silence;  // test-clock seconds that pass before the modem is read
    std::string reply;
  };
  const std::string connect = "\r\nCONNECT 38400\r\n";
  const std::string busy = "\r\nBUSY\r\n";
  const std::string long_greeting(5000, 'x');
  const Case cases[] = {
      {"hangs up at once", kFactoryS9, "", End::kHangsUp, 0, busy},
      {"resets the connection", kFactoryS9, "", End::kResets, 0, busy},
      {"sends the busy line", kFactoryS9, "BUSY\r\n", End::kStaysUp, 0, busy},
      {"sends part of the busy line and hangs up", kFactoryS9, "BU", End::kHangsUp, 0, busy},
      {"speaks first", kFactoryS9, "hello\r\n", End::kStaysUp, 0, connect + "hello\r\n"},
      {"speaks first at length", kFactoryS9, long_greeting, End::kStaysUp, 0, connect + long_greeting},
      {"begins like the busy line", kFactoryS9, "BUSTED", End::kStaysUp, 0, connect + "BUSTED"},
      {"begins like the busy line, then nothing", kFactoryS9, "BUS", End::kStaysUp, kAnswerWindow, connect + "BUS"},
      {"stays silent", kFactoryS9, "", End::kStaysUp, kAnswerWindow, connect},
      {"stays silent a longer window", 20, "", End::kStaysUp, 2.0, connect},
      {"sends the busy line with no window", 0, "BUSY\r\n", End::kStaysUp, 0, connect + "BUSY\r\n"},
  };
  Listener listener;
  Command("ATE0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Command("ATS9=" + std::to_string(c.s9)), kOk);
    Send("ATD" + listener.address() + "\r");
    int peer = AcceptWhileDialling(listener);
    ASSERT_GE(peer, 0);
    modem_->Status();  // the connection is made: the window begins
    if (!c.far_end_sends.empty()) {
      ASSERT_EQ(send(peer, c.far_end_sends.data(), c.far_end_sends.size(), 0), std::ssize(c.far_end_sends));
    }
    if (c.end == End::kResets) {
      linger abort{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.end != End::kStaysUp) close(peer);
    if (c.silence > 0) {
      // Not a tenth before the window ends; a tenth after it, the call.
      clock_.Advance(c.silence - 0.1);
      EXPECT_EQ(Until("never", 50), "");
      EXPECT_FALSE(modem_->Status().dcd);
      clock_.Advance(0.2);
    }
    EXPECT_EQ(Until(c.reply), c.reply);
    const bool call = c.reply.rfind(connect, 0) == 0;
    EXPECT_EQ(modem_->Status().dcd, call);
    if (call) {
      modem_->SetControl(false, true);
      EXPECT_EQ(Now(), "\r\nNO CARRIER\r\n");
      modem_->SetControl(true, true);
    } else {
      EXPECT_EQ(modem_->HandOverFd(), -1);
    }
    if (c.end == End::kStaysUp) {
      EXPECT_TRUE(PeerSeesEof(peer));  // hung up, or let go of the busy far end
      close(peer);
    }
    EXPECT_EQ(Command("AT"), kOk);
  }
}

TEST_F(ModemTest, FarEndHangingUpDropsCarrier) {
  Listener listener;
  Command("ATE0");
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  send(peer, "bye", 3, 0);
  shutdown(peer, SHUT_RDWR);
  // The data sent before the hang-up still arrives, then the result.
  EXPECT_EQ(Until("NO CARRIER\r\n"), "bye\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem_->Status().dcd);
  EXPECT_EQ(modem_->HandOverFd(), -1);
  EXPECT_EQ(Command("AT"), kOk);
}

TEST_F(ModemTest, DroppingDtrHangsUp) {
  Listener listener;
  Command("ATE0");
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  modem_->SetControl(true, false);  // RTS alone changes nothing
  EXPECT_TRUE(modem_->Status().dcd);
  modem_->SetControl(false, false);
  EXPECT_FALSE(modem_->Status().dcd);
  EXPECT_TRUE(PeerSeesEof(peer));
  EXPECT_EQ(Now(), "\r\nNO CARRIER\r\n");
  // DTR low with no call: nothing to report.
  modem_->SetControl(true, true);
  modem_->SetControl(false, true);
  EXPECT_EQ(Now(), "");
  modem_->SetControl(true, true);
  EXPECT_EQ(Command("AT"), kOk);
}

TEST_F(ModemTest, HangingUpDeliversWhatWasSentLast) {
  Listener listener;
  Command("ATE0");
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  // The far end has sent bytes nobody reads, and is slow to take what the
  // modem sends; the bytes sent before the hang-up must still all reach it,
  // followed by a plain end of the call (no reset that throws them away).
  int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string unread(1000, 'u');
  ASSERT_EQ(send(peer, unread.data(), unread.size(), 0), 1000);
  std::string got;
  bool clean_end = false;
  std::thread far_end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t r = recv(peer, buf, sizeof buf, 0);
      if (r <= 0) {
        clean_end = r == 0;
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
  });
  std::string last;
  for (int i = 0; i < 400000; ++i) last += static_cast<char>('a' + i % 26);
  Send(last);
  modem_->SetControl(false, true);
  far_end.join();
  EXPECT_EQ(got.size(), last.size());
  EXPECT_TRUE(got == last);
  EXPECT_TRUE(clean_end);
}

TEST_F(ModemTest, EscapeWithGuardTimeKeepsTheCallUp) {
  Listener listener;
  Command("ATE0");
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  clock_.Advance(1.1);
  Send("+++");
  EXPECT_EQ(PeerRead(peer, 3), "+++");  // the escape characters are sent on
  clock_.Advance(0.9);
  EXPECT_EQ(Now(), "");  // the silence after them is not over yet
  clock_.Advance(0.2);
  EXPECT_EQ(Until("OK\r\n"), kOk);
  EXPECT_TRUE(modem_->Status().dcd);
  EXPECT_GE(modem_->HandOverFd(), 0);

  // Commands now, while the far end's data waits.
  send(peer, "held", 4, 0);
  EXPECT_EQ(Command("ATS12?"), "\r\n050\r\n" + std::string(kOk));
  EXPECT_EQ(Until("never", 100), "");
  EXPECT_EQ(Command("ATD5551234"), kError);  // a call is already up
  Send("ATO\r");
  EXPECT_EQ(Until("held"), "\r\nCONNECT 38400\r\nheld");
  Send("data");
  EXPECT_EQ(PeerRead(peer, 4), "data");

  // Once more, then hang up from command mode.
  clock_.Advance(1.1);
  Send("+++");
  clock_.Advance(1.1);
  EXPECT_EQ(Until("OK\r\n"), kOk);
  EXPECT_EQ(Command("ATH"), kOk);
  EXPECT_FALSE(modem_->Status().dcd);
  EXPECT_EQ(PeerRead(peer, 3), "+++");
  EXPECT_TRUE(PeerSeesEof(peer));
}

TEST_F(ModemTest, EscapeNeedsSilenceOnBothSides) {
  Listener listener;
  Command("ATE0");
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  struct Case {
    const char* what;
    std::vector<std::pair<double, std::string>> steps;  // advance, then send
  };
  const Case cases[] = {
      {"no silence before", {{0.5, "x"}, {0.5, "+++"}}},
      {"data right after", {{1.1, "+++"}, {0.5, "x"}}},
      {"four of them", {{1.1, "++++"}}},
      {"too slow between", {{1.1, "++"}, {1.1, "+"}}},
  };
  for (const Case& c : cases) {
    size_t sent = 0;
    for (const auto& [advance, bytes] : c.steps) {
      clock_.Advance(advance);
      Send(bytes);
      sent += bytes.size();
    }
    clock_.Advance(1.5);
    EXPECT_EQ(Now(), "") << c.what;
    EXPECT_EQ(PeerRead(peer, sent).size(), sent) << c.what;  // still online: all of it went through
    Send("z");
    EXPECT_EQ(PeerRead(peer, 1), "z") << c.what;
  }
  // A changed escape character counts instead of '+'.
  clock_.Advance(1.1);
  Send("+++");
  clock_.Advance(1.1);
  EXPECT_EQ(Until("OK\r\n"), kOk);
  EXPECT_EQ(Command("ATS2=42O"), "\r\nCONNECT 38400\r\n");
  clock_.Advance(1.1);
  Send("***");
  clock_.Advance(1.1);
  EXPECT_EQ(Until("OK\r\n"), kOk);
}

TEST_F(ModemTest, WithoutGuardTimeTheEscapeIsImmediate) {
  Listener listener;
  Command("ATE0");
  EXPECT_EQ(Command("ATS12=0"), kOk);
  int peer = Call(listener, listener.address());
  ASSERT_GE(peer, 0);
  // The third '+' escapes at once, so the rest of the same write is a command.
  Send("x+++ATH\r");
  EXPECT_EQ(Now(), std::string(kOk) + kOk);
  EXPECT_FALSE(modem_->Status().dcd);
  EXPECT_EQ(PeerRead(peer, 4), "x+++");
  EXPECT_TRUE(PeerSeesEof(peer));
}

TEST_F(ModemTest, DialsIpv6Loopback) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Command("ATE0");
  Send("ATDT[::1]:" + std::to_string(ntohs(a.sin6_port)) + "\r");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  modem_->Status();
  clock_.Advance(kAnswerWindow);
  EXPECT_EQ(Until("CONNECT 38400\r\n"), "\r\nCONNECT 38400\r\n");
  EXPECT_TRUE(modem_->Status().dcd);
  close(peer);
  close(fd);
}

TEST_F(ModemTest, WriteWakesAReadInProgress) {
  Listener listener;
  std::string got;
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    auto start = std::chrono::steady_clock::now();
    uint8_t buf[64];
    size_t n = modem_->Read(buf, sizeof buf, 10000);
    took = std::chrono::steady_clock::now() - start;
    got.assign(reinterpret_cast<char*>(buf), n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader block
  Send("A");
  reader.join();
  EXPECT_EQ(got, "A");
  EXPECT_LT(took, std::chrono::seconds(5));

  // A dial started while a Read waits is finished by that Read (without the
  // answer window, which would wait for the test's clock).
  EXPECT_EQ(Command("ATE0S9=0"), "ATE0S9=0\r" + std::string(kOk));
  std::thread second_reader([&] {
    auto start = std::chrono::steady_clock::now();
    uint8_t buf[64];
    size_t n = modem_->Read(buf, sizeof buf, 10000);
    took = std::chrono::steady_clock::now() - start;
    got.assign(reinterpret_cast<char*>(buf), n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send("ATD" + listener.address() + "\r");
  second_reader.join();
  EXPECT_EQ(got, "\r\nCONNECT 38400\r\n");
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace machine
