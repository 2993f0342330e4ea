// The lines behind the COM ports: settings, the scripted far end, inherited
// descriptors and real serial ports (a pty stands in for one).
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "machine/line/line.h"
#include "machine/line/tty_format.h"
#include "machine/runtime/runtime.h"
#include "script_line.h"
#include "tcp_pair.h"

namespace {

using machine::LineSetting;
using machine::UartKind;

// ---- Settings ------------------------------------------------------------

struct SettingCase {
  const char* text;
  // In the failing rows only the message is compared; the kind, fd, device and uart of those rows
  // are fillers that no check reads.
  bool ok;
  const char* kind;
  // A kind that carries no descriptor parses to -1, so 0 is not mistaken for a missing one.
  int fd;
  const char* device;
  UartKind uart;
  // A piece the message must contain, not the whole text. It is empty in the good rows, where it
  // is not looked at.
  const char* error_part;
};

class LineSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(LineSettingTest, Parses) {
  const SettingCase& c = GetParam();
  LineSetting setting;
  std::string error;
  // An ASSERT, because the comparisons below mean nothing when the parse went the other way.
  ASSERT_EQ(machine::ParseLineSetting(c.text, &setting, &error), c.ok) << c.text << ": " << error;
  if (c.ok) {
    EXPECT_EQ(setting.kind, c.kind);
    EXPECT_EQ(setting.fd, c.fd);
    EXPECT_EQ(setting.device, c.device);
    EXPECT_EQ(setting.uart, c.uart);
  } else {
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// Rows without uart= expect k16550A, the default. "fd:x3" and "fd:3x" show that the whole text
// after the colon must be a number, not just its start or end. In the last row each half is valid
// alone (modem=none is accepted on the tty: row), and it is the combination that is refused.
INSTANTIATE_TEST_SUITE_P(
    Settings, LineSettingTest,
    ::testing::Values(SettingCase{"modem", true, "modem", -1, "", UartKind::k16550A, ""},
                      SettingCase{"none", true, "none", -1, "", UartKind::k16550A, ""},
                      SettingCase{"fd:3,uart=16450", true, "fd", 3, "", UartKind::k16450, ""},
                      SettingCase{"fd:12", true, "fd", 12, "", UartKind::k16550A, ""},
                      SettingCase{"tty:/dev/ttyS0,uart=8250", true, "tty", -1, "/dev/ttyS0", UartKind::k8250, ""},
                      SettingCase{"modem,uart=16550", true, "modem", -1, "", UartKind::k16550, ""},
                      SettingCase{"modem,uart=16550A", true, "modem", -1, "", UartKind::k16550A, ""},
                      SettingCase{"", false, "", 0, "", UartKind::k16550A, "unknown line"},
                      SettingCase{"socket:3", false, "", 0, "", UartKind::k16550A, "unknown line \"socket:3\""},
                      SettingCase{"fd:", false, "", 0, "", UartKind::k16550A, "descriptor number"},
                      SettingCase{"fd:x3", false, "", 0, "", UartKind::k16550A, "descriptor number"},
                      SettingCase{"fd:3x", false, "", 0, "", UartKind::k16550A, "descriptor number"},
                      SettingCase{"fd:-1", false, "", 0, "", UartKind::k16550A, "descriptor number"},
                      SettingCase{"tty:", false, "", 0, "", UartKind::k16550A, "needs a device"},
                      SettingCase{"fd:3,uart=16750", false, "", 0, "", UartKind::k16550A, "unknown uart \"16750\""},
                      SettingCase{"fd:3,speed=9600", false, "", 0, "", UartKind::k16550A, "unknown setting \"speed\""},
                      SettingCase{"fd:3,uart", false, "", 0, "", UartKind::k16550A, "not key=value"},
                      SettingCase{"tty:/dev/ttyS1,modem=none", true, "tty", -1, "/dev/ttyS1", UartKind::k16550A, ""},
                      SettingCase{"fd:3,modem=hayes", false, "", 0, "", UartKind::k16550A, "unknown modem \"hayes\""},
                      SettingCase{"modem,modem=none", false, "", 0, "", UartKind::k16550A, "direct cable on fd:"}));

// Parsing only judges the text, so a number that is not open passes it and is caught when the line
// is made. The kind "none" also yields a null line, but with no message: a caller must look at the
// error text to tell "no line wanted" from "could not make it".
TEST(MakeLineTest, RefusesADescriptorThatIsNotOpen) {
  LineSetting setting;
  ASSERT_TRUE(machine::ParseLineSetting("fd:987", &setting, nullptr));
  std::string error;
  EXPECT_EQ(machine::MakeLine(setting, &error), nullptr);
  EXPECT_EQ(error, "descriptor 987 is not open");
  ASSERT_TRUE(machine::ParseLineSetting("none", &setting, nullptr));
  // Cleared so that the emptiness check below speaks of the second call alone.
  error.clear();
  EXPECT_EQ(machine::MakeLine(setting, &error), nullptr);
  EXPECT_TRUE(error.empty());
}

// ---- The scripted far end --------------------------------------------------

class ScriptLineTest : public ::testing::Test {
 protected:
  // The clock is a member of the fixture, so TearDown must take it out again before the fixture
  // dies, or the runtime would keep a dangling pointer.
  void SetUp() override { machine::SetClock(&clock_); }
  void TearDown() override { machine::SetClock(nullptr); }
  std::string ReadAll() {
    uint8_t buf[64];
    // A timeout of 0 returns what is due at this moment without waiting. One call gives at most 64
    // bytes, enough for the short scripts here.
    size_t n = line_.Read(buf, sizeof buf, 0);
    return std::string(reinterpret_cast<char*>(buf), n);
  }
  machine::FakeClock clock_;
  machine::ScriptLine line_;
};

// "later" is due at 2.0: it is still held back at 1.99 and comes out once 0.01 more brings the
// clock there. The last part shows that a read into a small buffer keeps the remainder: two bytes
// of "abc" go out and "c" waits for the next read.
TEST_F(ScriptLineTest, BytesFallDueOnTheMachineClockInOrder) {
  line_.PeerSends("now");
  line_.PeerSends("later", 2.0);
  EXPECT_EQ(ReadAll(), "now");
  clock_.Advance(1.99);
  EXPECT_EQ(ReadAll(), "");
  clock_.Advance(0.01);
  EXPECT_EQ(ReadAll(), "later");
  uint8_t two[2];
  line_.PeerSends("abc");
  EXPECT_EQ(line_.Read(two, 2, 0), 2u);
  EXPECT_EQ(ReadAll(), "c");
}

TEST_F(ScriptLineTest, SentBytesReachTheScriptWhichMayAnswer) {
  // The hook runs for the bytes one at a time, so a script can act on the carriage return alone:
  // 'A' and 'T' pass without a reply, and three bytes written give a single "OK".
  line_.on_receive = [](machine::ScriptLine& l, uint8_t b) {
    if (b == '\r') l.PeerSends("OK\r\n");
  };
  const uint8_t cmd[] = {'A', 'T', '\r'};
  EXPECT_TRUE(line_.Write(cmd, 3));
  EXPECT_EQ(line_.Sent(), "AT\r");
  EXPECT_EQ(ReadAll(), "OK\r\n");
  line_.ClearSent();
  EXPECT_EQ(line_.Sent(), "");
}

// The count of drops follows the DTR edge, not the carrier. The first fall takes the carrier down
// and counts 1; the second, with hang_up_on_dtr off, leaves the carrier up and still counts 2.
TEST_F(ScriptLineTest, DtrFallingDropsTheCarrierWhenTold) {
  line_.SetControl(true, true);
  EXPECT_TRUE(line_.Status().dcd);
  line_.SetControl(false, true);
  EXPECT_FALSE(line_.Status().dcd);
  EXPECT_EQ(line_.dtr_drops(), 1);
  // The first fall took the carrier away, so it is put back; without a carrier the second fall
  // would have nothing to leave alone.
  line_.SetCarrier(true);
  line_.hang_up_on_dtr = false;
  line_.SetControl(true, true);
  line_.SetControl(false, true);
  EXPECT_TRUE(line_.Status().dcd);
  EXPECT_EQ(line_.dtr_drops(), 2);
  EXPECT_FALSE(line_.Dtr());
}

// The carrier still holds at 4.9 and is gone at 5.0, with no call in between other than the status
// query. CTS is set separately by the script.
TEST_F(ScriptLineTest, CarrierDropsAtItsTimeAndCtsFollowsTheScript) {
  line_.DropCarrierAt(5.0);
  clock_.Advance(4.9);
  EXPECT_TRUE(line_.Status().dcd);
  clock_.Advance(0.1);
  EXPECT_FALSE(line_.Status().dcd);
  line_.SetCts(false);
  EXPECT_FALSE(line_.Status().cts);
}

// ---- Inherited descriptors -----------------------------------------------

// Waits (bounded) for the descriptor to become readable, then reads it.
std::string ReadWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A far end that has closed also ends the poll, so a hang-up is reported by the read below and
  // not as a timeout.
  if (poll(&p, 1, ms) <= 0) return "<timeout>";
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return "<error>";
  // A read of 0 bytes gives an empty string, which means end of file. The tests rely on its being
  // different from "<timeout>", where the connection is open but quiet.
  return std::string(buf, static_cast<size_t>(n));
}

// An empty result can mean that no bytes came in time or that the connection ended; callers tell
// these apart by the carrier in Status().
std::string LineRead(machine::Line& line, int ms) {
  uint8_t buf[256];
  size_t n = line.Read(buf, sizeof buf, ms);
  return std::string(reinterpret_cast<char*>(buf), n);
}

// The line takes over sv[0], which is why the test closes sv[1] alone. A plain descriptor line has
// carrier from the start, with no dial, and hands over the very descriptor it was given.
TEST(FdLineTest, SocketCarriesBytesBothWaysAndDtrFallingHangsUp) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto line = machine::MakeFdLine(sv[0]);
  EXPECT_EQ(line->Describe(), "fd:" + std::to_string(sv[0]));
  EXPECT_EQ(line->HandOverFd(), sv[0]);
  machine::ModemStatus st = line->Status();
  EXPECT_TRUE(st.dcd && st.cts);
  ASSERT_EQ(write(sv[1], "ping", 4), 4);
  EXPECT_EQ(LineRead(*line, 1000), "ping");
  EXPECT_EQ(LineRead(*line, 0), "");
  EXPECT_TRUE(line->Write(reinterpret_cast<const uint8_t*>("pong"), 4));
  EXPECT_EQ(ReadWithin(sv[1], 1000), "pong");

  line->SetControl(false, false);  // DTR never up: nothing to drop
  EXPECT_TRUE(line->Status().dcd);
  line->SetControl(true, true);
  // RTS stays up, so it is the fall of DTR by itself that ends the connection.
  line->SetControl(false, true);
  EXPECT_FALSE(line->Status().dcd);
  EXPECT_EQ(ReadWithin(sv[1], 1000), "") << "the far end sees the end of the connection";
  // After the hang-up a write reports failure instead of pretending that the byte went out.
  EXPECT_FALSE(line->Write(reinterpret_cast<const uint8_t*>("x"), 1));
  close(sv[1]);
}

// A direct cable: the modem commands are answered here, nothing reaches the
// cable before the dial, and the hang-up drops carrier and the connection.
TEST(DirectLineTest, AnswersLikeAModemAndConnectsAtTheDial) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  machine::LineSetting setting;
  ASSERT_TRUE(machine::ParseLineSetting("fd:" + std::to_string(sv[0]) + ",modem=none", &setting, nullptr));
  auto line = machine::MakeLine(setting, nullptr);
  ASSERT_TRUE(line);
  auto send = [&](const std::string& text) {
    return line->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  // The rate set here comes back in the CONNECT reply below, so the two numbers have to agree.
  line->SetFormat(19200, 0x03);
  line->SetControl(true, true);
  // Unlike the plain descriptor line, this one starts without carrier and keeps its descriptor to
  // itself (-1) until the dial, although the socket is connected all along.
  EXPECT_FALSE(line->Status().dcd);
  EXPECT_EQ(line->HandOverFd(), -1);
  ASSERT_EQ(write(sv[1], "early", 5), 5);  // waits in the cable until the call is up
  struct Exchange {
    const char* command;
    const char* reply;
  };
  const Exchange before_dial[] = {{"ATZ\r", "\r\nOK\r\n"},
                                  {"AT&D2 S7=50\r", "\r\nOK\r\n"},  // &D is not a dial
                                  {"hello\r", "\r\nERROR\r\n"}};
  // The replies are compared whole, so this also shows that the commands are not echoed.
  for (const Exchange& e : before_dial) {
    EXPECT_TRUE(send(e.command));
    EXPECT_EQ(LineRead(*line, 1000), e.reply) << e.command;
  }
  // The timeout is the expected outcome here: an empty string would mean that the cable had been
  // closed.
  EXPECT_EQ(ReadWithin(sv[1], 100), "<timeout>") << "commands never reach the cable";
  EXPECT_TRUE(send("ATDT555-0002\r"));
  EXPECT_EQ(LineRead(*line, 1000), "\r\nCONNECT 19200\r\n");
  EXPECT_TRUE(line->Status().dcd);
  EXPECT_EQ(line->HandOverFd(), sv[0]);
  // The bytes written before the dial come only after the CONNECT reply, in a read of their own,
  // so the caller cannot mistake them for part of the reply.
  EXPECT_EQ(LineRead(*line, 1000), "early");
  EXPECT_TRUE(send("data"));
  EXPECT_EQ(ReadWithin(sv[1], 1000), "data");
  line->SetControl(false, true);
  EXPECT_FALSE(line->Status().dcd);
  EXPECT_EQ(ReadWithin(sv[1], 1000), "") << "the far end sees the hang-up";
  close(sv[1]);
}

// The end is met in two ways. The first line finds it by reading: the last bytes, then an empty
// read, then no carrier. The second line reads nothing beforehand, so its write has to discover
// the closed end and drop the carrier itself.
TEST(FdLineTest, FarEndClosingDropsTheCarrierAndWritesFailWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto line = machine::MakeFdLine(sv[0]);
  ASSERT_EQ(write(sv[1], "last", 4), 4);
  close(sv[1]);
  EXPECT_EQ(LineRead(*line, 1000), "last") << "what was sent before the end still arrives";
  EXPECT_EQ(LineRead(*line, 1000), "");
  EXPECT_FALSE(line->Status().dcd);

  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  auto line2 = machine::MakeFdLine(sv2[0]);
  close(sv2[1]);
  EXPECT_FALSE(line2->Write(reinterpret_cast<const uint8_t*>("x"), 1));  // EPIPE, not SIGPIPE
  EXPECT_FALSE(line2->Status().dcd);
}

// A pipe is not a socket, so shutdown() and the send() flag that holds back SIGPIPE do not work on
// it. The line must let go by closing its end, and must survive the signal by other means.
TEST(FdLineTest, PipeEndIsLetGoOnDtrDropAndAGoneReaderFailsWrites) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto line = machine::MakeFdLine(p[1]);
  EXPECT_TRUE(line->Write(reinterpret_cast<const uint8_t*>("hi"), 2));
  EXPECT_EQ(ReadWithin(p[0], 1000), "hi");
  // DTR has to rise first, since only a fall from high counts as a hang-up.
  line->SetControl(true, false);
  line->SetControl(false, false);
  EXPECT_FALSE(line->Status().dcd);
  EXPECT_EQ(ReadWithin(p[0], 1000), "") << "the reader sees end of file";
  close(p[0]);

  int q[2];
  ASSERT_EQ(pipe(q), 0);
  auto line2 = machine::MakeFdLine(q[1]);
  close(q[0]);
  // An unhandled SIGPIPE would end the whole test program, so merely reaching the result is half
  // of the check.
  EXPECT_FALSE(line2->Write(reinterpret_cast<const uint8_t*>("x"), 1)) << "and the process is still here";
}

// With the second argument true the line looks at incoming bytes but leaves them in the socket
// until the program answers. Unanswered, the next holder reads "HELLO rest" from the beginning;
// once "ok" is sent, the five bytes already seen are taken out and " rest" remains.
TEST(FdLineTest, LookingLineLeavesTheCallersBytesUntilItFirstSends) {
  struct Case {
    const char* what;
    bool sends;         // the program sends before it lets go
    const char* after;  // what the next holder then reads
  } cases[] = {{"handed on unanswered", false, "HELLO rest"}, {"answered", true, " rest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The duplicate shares the socket and its queue of unread bytes. It also keeps the connection
    // open after the line is gone, so it can play the program that takes over.
    int next_holder = dup(sv[0]);
    auto line = machine::MakeFdLine(sv[0], true);
    ASSERT_EQ(write(sv[1], "HELLO", 5), 5);
    EXPECT_EQ(LineRead(*line, 0), "") << "nothing is read before DTR rises";
    line->SetControl(true, true);
    std::string seen;
    // A stream may deliver the five bytes in pieces, so reads are joined, for at most 100 rounds
    // of 100 ms.
    for (int i = 0; i < 100 && seen.size() < 5; ++i) seen += LineRead(*line, 100);
    EXPECT_EQ(seen, "HELLO");
    // The bytes are still in the socket's queue, so the line has to remember how many it has
    // already given out.
    EXPECT_EQ(LineRead(*line, 20), "") << "bytes already looked at are not handed on twice";
    EXPECT_TRUE(line->Status().dcd);
    if (c.sends) {
      EXPECT_TRUE(line->Write(reinterpret_cast<const uint8_t*>("ok"), 2));
      EXPECT_EQ(ReadWithin(sv[1], 1000), "ok");
    }
    // These bytes arrive after the last look and are not read through the line, so they must be
    // left for the next holder in both cases.
    ASSERT_EQ(write(sv[1], " rest", 5), 5);
    line.reset();  // ends without a hang-up
    std::string got;
    while (got.size() < std::strlen(c.after)) {
      std::string more = ReadWithin(next_holder, 1000);
      if (more == "<timeout>" || more.empty()) break;
      got += more;
    }
    EXPECT_EQ(got, c.after);
    close(next_holder);
    close(sv[1]);
  }
}

// The times the calling thread has blocked so far. A wait that polls blocks
// once a round; one that waits for the event blocks once.
long OwnBlockings() {
  // The counters belong to the calling thread, so a thread must take its own readings. Whole words
  // are compared, so the "nonvoluntary_ctxt_switches:" entry does not match. The result is -1 when
  // the entry is not found.
  std::ifstream in("/proc/thread-self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      in >> value;
      break;
    }
  }
  return value;
}

// A look that finds nothing new blocks until something happens: late bytes,
// the far end's close, the pick-up after DTR rises, the line answered or
// hung up from the other flow. Each read here may wait a minute; it must end
// on the event, having blocked no more than a few times (a look that polled
// every few milliseconds would block dozens of times in the pause).
TEST(FdLineTest, LookingLineWaitsForLateBytesAndTheEndWithoutPolling) {
  enum class Event { kLateBytes, kFarEndCloses, kPickUp, kAnswered, kHungUp };
  struct Case {
    const char* what;
    Event event;
    const char* read;  // what the waiting read returns
    bool carrier;      // carrier after it
  } cases[] = {
      {"late bytes", Event::kLateBytes, "LATE", true},
      {"the far end closes", Event::kFarEndCloses, "", false},
      {"bytes waiting for the pick-up", Event::kPickUp, "EARLY", true},
      {"answered by the sending flow", Event::kAnswered, "", true},
      {"hung up by the sending flow", Event::kHungUp, "", false},
  };
  constexpr int kReadLimitMs = 60000;
  constexpr auto kPause = std::chrono::milliseconds(200);
  constexpr long kMostBlockings = 4;
  // Unix and TCP sockets are both tried, as the kernel may wake a waiting reader differently for
  // each.
  for (bool tcp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tcp ? ", TCP" : ", Unix socket"));
      int sv[2];
      ASSERT_TRUE(tcp ? testkit::TcpPair(sv) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
      auto line = machine::MakeFdLine(sv[0], true);
      // Sent while DTR is still low. The pick-up case leaves these bytes for the waiting read; the
      // others read them first, so that their waiting read finds nothing new and has to block.
      ASSERT_EQ(write(sv[1], "EARLY", 5), 5);
      line->SetControl(true, true);
      if (c.event != Event::kPickUp) {
        std::string seen;
        for (int i = 0; i < 100 && seen.size() < 5; ++i) seen += LineRead(*line, 100);
        ASSERT_EQ(seen, "EARLY");
      }
      std::string got;
      // The reader thread fills these three, and they are looked at only after join(), which makes
      // the plain variables sufficient.
      long blockings = -1;
      double seconds = -1;
      std::thread reader([&] {
        const auto start = std::chrono::steady_clock::now();
        // Taken inside the thread, around the read, so that the blocking of the main thread and of
        // the setup is not counted.
        const long before = OwnBlockings();
        got = LineRead(*line, kReadLimitMs);
        blockings = OwnBlockings() - before;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
      // Gives the reader time to block first, so that the event arrives during the wait and not
      // before it.
      std::this_thread::sleep_for(kPause);
      switch (c.event) {
        case Event::kLateBytes: ASSERT_EQ(write(sv[1], "LATE", 4), 4); break;
        // Closes the sending direction alone: the line sees the end of the stream, while sv[1]
        // stays valid for the close at the end of the round.
        case Event::kFarEndCloses: shutdown(sv[1], SHUT_WR); break;
        // No event is needed from outside: DTR is already up, and the read must return the waiting
        // bytes by itself.
        case Event::kPickUp: break;
        // The write has to wake the other thread's read, which then returns empty although the
        // call is still up.
        case Event::kAnswered: EXPECT_TRUE(line->Write(reinterpret_cast<const uint8_t*>("ok"), 2)); break;
        case Event::kHungUp: line->SetControl(false, true); break;
      }
      reader.join();
      EXPECT_EQ(got, c.read);
      // 60000 / 2000.0 is 30 seconds, half the read's limit, so a slow machine passes while a read
      // that ran out its time fails.
      EXPECT_LT(seconds, kReadLimitMs / 2000.0) << "the read ended on the event, not at its limit";
      EXPECT_GE(blockings, 0);
      EXPECT_LE(blockings, kMostBlockings);
      // Three of the events give an empty read; the carrier is what separates the answered line
      // from the two that ended.
      EXPECT_EQ(line->Status().dcd, c.carrier);
      if (c.event == Event::kAnswered) {
        EXPECT_EQ(ReadWithin(sv[1], 1000), "ok");
      }
      line.reset();
      close(sv[1]);
    }
  }
}

// ---- A real serial port, played by a pty -----------------------------------

class TtyLineTest : public ::testing::Test {
 protected:
  // The master plays the far end and the slave's path is the device given to the line. The slave
  // cannot be opened before unlockpt(), O_NOCTTY keeps the terminal from becoming the process's
  // controlling one, and the name is copied because ptsname() returns a shared buffer.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
  }
  void TearDown() override {
    // A test that closes the master itself sets it to -1, so that it is not closed a second time
    // here.
    if (master_ >= 0) close(master_);
  }
  int master_ = -1;
  std::string slave_name_;
};

TEST_F(TtyLineTest, OpensRawWithClocalAndWithoutHupcl) {
  std::string error;
  auto line = machine::MakeTtyLine(slave_name_, &error);
  ASSERT_NE(line, nullptr) << error;
  EXPECT_EQ(line->Describe(), "tty:" + slave_name_);
  termios t{};
  ASSERT_EQ(tcgetattr(line->HandOverFd(), &t), 0);
  // CLOCAL makes the driver ignore the modem lines, and without HUPCL the last close does not drop
  // DTR, which would hang up a call being handed over.
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_cflag & HUPCL);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  // ICRNL would turn a carriage return into a line feed, IXON would swallow the flow control
  // characters, and ISTRIP would cut 0xFF down to 0x7F.
  EXPECT_FALSE(t.c_iflag & (ICRNL | IXON | ISTRIP));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_TRUE(fcntl(line->HandOverFd(), F_GETFL) & O_NONBLOCK);
}

TEST_F(TtyLineTest, PtyHasNoModemLinesSoCarrierAndCtsAreUpWhileOpen) {
  auto line = machine::MakeTtyLine(slave_name_, nullptr);
  ASSERT_NE(line, nullptr);
  line->SetControl(true, true);  // fails quietly on a pty
  machine::ModemStatus st = line->Status();
  EXPECT_TRUE(st.dcd);
  EXPECT_TRUE(st.cts);
  // Eight bits pass untouched both ways.
  const char bytes[] = {'\r', '\n', '\x03', '\x7f', '\xff', '\x11'};
  ASSERT_EQ(write(master_, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  std::string got;
  for (int i = 0; i < 50 && got.size() < sizeof bytes; ++i) got += LineRead(*line, 100);
  EXPECT_EQ(got, std::string(bytes, sizeof bytes));
  EXPECT_TRUE(line->Write(reinterpret_cast<const uint8_t*>(bytes), sizeof bytes));
  EXPECT_EQ(ReadWithin(master_, 1000), std::string(bytes, sizeof bytes));
  close(master_);
  master_ = -1;
  // The line notices the close while it is being used, so it is read until the carrier falls, for
  // at most 50 rounds of 20 ms.
  for (int i = 0; i < 50 && line->Status().dcd; ++i) LineRead(*line, 20);
  EXPECT_FALSE(line->Status().dcd) << "the other side closing ends the connection";
}

TEST_F(TtyLineTest, SpeedFollowsTheUart) {
  auto line = machine::MakeTtyLine(slave_name_, nullptr);
  ASSERT_NE(line, nullptr);
  termios t{};
  line->SetFormat(9600, 0x03);
  ASSERT_EQ(tcgetattr(line->HandOverFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  // 0x07 is 8 data bits with bit 2 set for two stop bits, hence the CSTOPB check. Reading the
  // settings back from the descriptor shows that they reached the device.
  line->SetFormat(38400, 0x07);
  ASSERT_EQ(tcgetattr(line->HandOverFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
}

// A pty keeps 8 bits without parity whatever it is told, so the format is
// checked on the termios value itself.
struct FormatCase {
  // This may be a quotient of the UART's clock and not a standard rate, as in the 115200 / 7 row.
  long bps;
  uint8_t lcr;
  speed_t speed;
  tcflag_t cflag;  // of CSIZE | CSTOPB | PARENB | PARODD | CMSPAR
};

TEST(TtyFormatTest, LcrBitsBecomeTermiosFlags) {
  // The low two bits of the LCR give 5 to 8 data bits, bit 2 the second stop bit, bit 3 parity,
  // bit 4 even, and bit 5 a fixed parity bit. So 0x1A (binary 11010) is 7 bits with even parity,
  // and 0x2B and 0x3B differ only in bit 4, which makes mark into space. 115200 / 7 is 16457,
  // nearer to 19200 than to 9600.
  const FormatCase cases[] = {
      {9600, 0x03, B9600, CS8},
      {2400, 0x1A, B2400, CS7 | PARENB},                      // even, 7 bits
      {38400, 0x0B, B38400, CS8 | PARENB | PARODD},           // odd
      {19200, 0x2B, B19200, CS8 | PARENB | PARODD | CMSPAR},  // mark
      {19200, 0x3B, B19200, CS8 | PARENB | CMSPAR},           // space
      {300, 0x07, B300, CS8 | CSTOPB},
      {115200 / 7, 0x00, B19200, CS5},  // a divisor that does not divide evenly
      {115200, 0x01, B115200, CS6},
  };
  for (const FormatCase& c : cases) {
    termios t{};
    // Starts with the format flags all set, so that the function must clear what the LCR does not
    // ask for. CS8 fills the whole size mask: adding CS5 without clearing it first would still
    // read as CS8.
    t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CMSPAR | CREAD | CLOCAL;
    machine::ApplyUartFormat(t, c.bps, c.lcr);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.bps;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.bps;
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.cflag) << std::hex << int(c.lcr);
    EXPECT_TRUE(t.c_cflag & CLOCAL) << "other flags are kept";
  }
}

// The two failures happen at different steps. The first path cannot be opened, and its message
// names the path; /dev/null opens well but is no terminal, which has to be noticed afterwards.
TEST(TtyLineOpenTest, ClearErrors) {
  std::string error;
  EXPECT_EQ(machine::MakeTtyLine("/nonexistent/ttyS9", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/ttyS9"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(machine::MakeTtyLine("/dev/null", &error), nullptr);
  EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;
}

}  // namespace
