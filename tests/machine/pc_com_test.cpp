// COM ports with a line thread: interrupts delivered on the line's thread, a
// line held back while the chip is full, the hand-over to a child program,
// and the ports built from PALVO_COM<n>.
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"

namespace {

using machine::Inb;
using machine::Outb;

// Runs the COM port code against real descriptors. ComThreadTest puts one end of a socket pair
// under COM1 and plays the remote peer on the other. Bytes pass through the chip to an interrupt
// handler, which collects them in g_taken on the line's own thread. The tests therefore wait with
// a deadline instead of checking at once, and shared state is either guarded by g_mu or atomic.
// ComEnvironmentTest covers building the ports from environment variables, including the error
// text for a bad setting.
constexpr uint16_t kCom1 = 0x3F8;

// What the test handler took from COM1, guarded: it runs on the line thread.
std::mutex g_mu;
std::string g_taken;
std::atomic<bool> g_refuse{false};  // leave bytes in the chip, as with a full buffer
// Counts every entry, also those that leave the bytes in the chip, so a test can see an interrupt
// being delivered again.
std::atomic<int> g_interrupts{0};
std::thread::id g_handler_thread;

// Empties the chip in one interrupt by reading the receive register for as long as LSR bit 0 (data
// ready) is set.
void FifoDrainHandler() {
  ++g_interrupts;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_handler_thread = std::this_thread::get_id();
    // When refusing, not even LSR is read, so the receive condition stays pending and the error
    // bits stay as they were.
    if (!g_refuse) {
      while (Inb(kCom1 + 5) & 0x01) g_taken.push_back(static_cast<char>(Inb(kCom1)));
    }
  }
  // End of interrupt to the first interrupt controller, sent even when refusing; without it IRQ 4
  // would stay in service and not be delivered again. g_mu is already released here.
  Outb(0x20, 0x20);
}

// Returns a copy made under the lock, because the handler may append while the caller compares.
std::string Taken() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_taken;
}

// Idles on the real clock until `done` holds or five seconds have passed.
template <typename Done>
bool WaitUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    // Checked only after done() has failed, so the condition is tried at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    machine::Idle(0.01);
  }
  return true;
}

// Bytes waiting in the descriptor's receive queue; stays -1 if the ioctl fails, which matches no
// expected count.
int Unread(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

class ComThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::pc::Reset();
    // Cleared without g_mu, which relies on no handler running between Reset() and the
    // installation below.
    g_taken.clear();
    g_refuse = false;
    g_interrupts = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    machine::pc::InstallComPort(1, machine::MakeFdLine(sv_[0]), machine::UartKind::k16550A);
    // Vector 0x0C is IRQ 4, COM1's line. It is set before interrupts are enabled, so the first
    // byte already finds this handler.
    machine::SetIntVec(0x0C, FifoDrainHandler);
    Outb(kCom1 + 2, 0x07);  // FIFO on, trigger 1
    Outb(kCom1 + 1, 0x01);
    // DTR, RTS and OUT2; without OUT2 the chip's interrupt does not get through to the controller.
    Outb(kCom1 + 4, 0x0B);
    // Clears only mask bit 4 (IRQ 4), as the last step, when chip and handler are ready.
    Outb(0x21, Inb(0x21) & ~0x10);
  }
  void TearDown() override {
    machine::pc::Reset();
    close(sv_[1]);
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void PeerSends(const std::string& s) { ASSERT_EQ(write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int sv_[2] = {-1, -1};
};

TEST_F(ComThreadTest, HandlerRunsOnTheLineThread) {
  PeerSends("hello");
  ASSERT_TRUE(WaitUntil([] { return Taken() == "hello"; })) << Taken();
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_NE(g_handler_thread, std::this_thread::get_id());
}

TEST_F(ComThreadTest, FullChipHoldsTheLineBackAndLosesNothing) {
  g_refuse = true;
  std::string data;
  // Runs from '0' to 'o' and starts over at i = 64, so the bytes stay printable and a swapped or
  // lost stretch shows up in the comparison.
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('0' + i % 64));
  PeerSends(data);
  // The chip takes its 16 bytes; the rest stays unread on the connection.
  ASSERT_TRUE(WaitUntil([&] { return Unread(sv_[0]) == 84; })) << Unread(sv_[0]);
  // Nothing is read from the chip meanwhile, so five more interrupts can only come from the same
  // pending bytes.
  int seen = g_interrupts;
  ASSERT_TRUE(WaitUntil([&] { return g_interrupts >= seen + 5; })) << "the interrupt is delivered again";
  EXPECT_EQ(Unread(sv_[0]), 84);
  // Reading LSR clears the overrun bit, but the refusing handler never reads it, so an earlier
  // overrun would still show here.
  EXPECT_EQ(Inb(kCom1 + 5) & 0x02, 0) << "no overrun";
  g_refuse = false;
  ASSERT_TRUE(WaitUntil([&] { return Taken().size() == data.size(); })) << Taken().size();
  EXPECT_EQ(Taken(), data);
}

TEST_F(ComThreadTest, HandOverLeavesTheConnectionToTheChild) {
  PeerSends("before");
  ASSERT_TRUE(WaitUntil([] { return Taken() == "before"; }));
  EXPECT_EQ(machine::pc::HandOverLine(1), sv_[0]);
  PeerSends("for the child");
  // While handed over, nothing is taken from the descriptor.
  char buf[64];
  pollfd p{sv_[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // The bytes are known to have arrived; this pause gives the line thread time to take them if it
  // were still reading.
  machine::Idle(0.05);
  ssize_t n = read(sv_[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "for the child");
  EXPECT_EQ(Taken(), "before");
  machine::pc::TakeBackLine(1);
  PeerSends("after");
  ASSERT_TRUE(WaitUntil([] { return Taken() == "beforeafter"; })) << Taken();
}

TEST_F(ComThreadTest, HandOverLeavesAtMostTheChipsBytesBehind) {
  g_refuse = true;
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('a' + i % 26));
  PeerSends(data);
  // Waiting for 100 - 16 = 84 fixes where the data is split: 16 bytes in the chip, the rest on the
  // connection.
  ASSERT_TRUE(WaitUntil([&] { return Unread(sv_[0]) == 84; }));
  EXPECT_EQ(machine::pc::HandOverLine(1), sv_[0]);
  std::string child;
  char buf[128];
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop although the peer is
  // still open.
  ssize_t n;
  while ((n = recv(sv_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) child.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(child, data.substr(16)) << "the child gets everything the chip did not take";
  machine::pc::TakeBackLine(1);
  // Only now may the handler drain the 16 bytes that sat in the chip during the hand-over.
  g_refuse = false;
  ASSERT_TRUE(WaitUntil([&] { return Taken().size() == 16; }));
  EXPECT_EQ(Taken(), data.substr(0, 16));
}

TEST_F(ComThreadTest, CarrierFollowsTheConnection) {
  EXPECT_EQ(Inb(kCom1 + 6) & 0x90, 0x90);  // DCD and CTS
  close(sv_[1]);
  ASSERT_TRUE(WaitUntil([] { return (Inb(kCom1 + 6) & 0x80) == 0; }));
  // Keeps TearDown from closing the same descriptor number a second time.
  sv_[1] = -1;
}

TEST_F(ComThreadTest, DtrDropHangsUpTheSocket) {
  // SetUp's 0x0B without bit 0: DTR drops while RTS and OUT2 stay on.
  Outb(kCom1 + 4, 0x0A);
  char c;
  pollfd p{sv_[1], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // A read of 0 is end of file, so poll woke for the hang-up and not for data.
  EXPECT_EQ(read(sv_[1], &c, 1), 0);
  EXPECT_EQ(Inb(kCom1 + 6) & 0x80, 0);
}

// Without interrupts and without the FIFO the chip holds one byte; the
// program's own reads make room for the next, and the line thread, which has
// nothing else to wake it, must hear of it.
TEST_F(ComThreadTest, APortReadWithoutInterruptsGetsEveryByte) {
  Outb(kCom1 + 1, 0x00);  // no interrupts
  Outb(kCom1 + 2, 0x00);  // FIFO off
  PeerSends("polled");
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    while (Inb(kCom1 + 5) & 0x01) got.push_back(static_cast<char>(Inb(kCom1)));
    return got.size() >= 6;
  })) << got;
  EXPECT_EQ(got, "polled");
  // The handler is still installed and unmasked, so an empty result shows that no interrupt was
  // delivered.
  EXPECT_EQ(Taken(), "");
}

TEST_F(ComThreadTest, TransmittedBytesReachTheFarEnd) {
  for (char c : std::string("AT\r")) {
    ASSERT_TRUE(Inb(kCom1 + 5) & 0x20);
    Outb(kCom1, static_cast<uint8_t>(c));
  }
  char buf[8];
  pollfd p{sv_[1], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ssize_t n = read(sv_[1], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "AT\r");
}

// ---- PALVO_COM<n> --------------------------------------------------------

class ComEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A setting inherited from the shell would otherwise change which ports are built.
    Unset();
    machine::pc::Reset();
  }
  void TearDown() override {
    Unset();
    machine::pc::Reset();
  }
  static void Unset() {
    for (const char* name : {"PALVO_COM1", "PALVO_COM2", "PALVO_COM3", "PALVO_COM4"}) unsetenv(name);
  }
};

TEST_F(ComEnvironmentTest, BuildsEachPortFromItsSetting) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  setenv("PALVO_COM1", ("fd:" + std::to_string(sv[0]) + ",uart=16450").c_str(), 1);
  setenv("PALVO_COM2", "none", 1);
  setenv("PALVO_COM4", "none", 1);
  std::string error;
  ASSERT_TRUE(machine::pc::InstallComPortsFromEnvironment(&error)) << error;
  ASSERT_NE(machine::pc::ComLine(1), nullptr);
  // The description names the descriptor only, without the uart option.
  EXPECT_EQ(machine::pc::ComLine(1)->Describe(), "fd:" + std::to_string(sv[0]));
  Outb(kCom1 + 7, 0x5A);
  EXPECT_EQ(Inb(kCom1 + 7), 0x5A);
  Outb(kCom1 + 2, 0x01);
  EXPECT_EQ(Inb(kCom1 + 2), 0x01) << "a 16450 has no FIFO";
  EXPECT_EQ(machine::pc::ComLine(2), nullptr);
  EXPECT_EQ(Inb(0x2F8 + 3), 0xFF);
  EXPECT_EQ(machine::pc::ComLine(3), nullptr) << "COM3 is empty unless set";
  EXPECT_EQ(Inb(0x3E8 + 5), 0xFF);
  close(sv[1]);
}

TEST_F(ComEnvironmentTest, DefaultsPutModemsOnCom1AndCom2) {
  std::string error;
  ASSERT_TRUE(machine::pc::InstallComPortsFromEnvironment(&error)) << error;
  for (int n : {1, 2}) {
    ASSERT_NE(machine::pc::ComLine(n), nullptr);
    EXPECT_EQ(machine::pc::ComLine(n)->Describe(), "modem");
  }
  EXPECT_EQ(machine::pc::ComLine(3), nullptr);
  EXPECT_EQ(machine::pc::ComLine(4), nullptr);
  EXPECT_EQ(Inb(kCom1 + 2) & 0x01, 0x01);
}

TEST_F(ComEnvironmentTest, NamesTheSettingThatCannotBeUsed) {
  // With COM1 and COM2 set to none, COM3 is the only setting here that can fail.
  setenv("PALVO_COM1", "none", 1);
  setenv("PALVO_COM2", "none", 1);
  setenv("PALVO_COM3", "fd:x", 1);
  std::string error;
  EXPECT_FALSE(machine::pc::InstallComPortsFromEnvironment(&error));
  // rfind from position 0 is a prefix test; the reason after the colon is left open.
  EXPECT_EQ(error.rfind("PALVO_COM3=fd:x: ", 0), 0u) << error;
  // Well formed this time, but it relies on the test process not having descriptor 987 open.
  setenv("PALVO_COM3", "fd:987", 1);
  EXPECT_FALSE(machine::pc::InstallComPortsFromEnvironment(&error));
  EXPECT_EQ(error, "PALVO_COM3=fd:987: descriptor 987 is not open");
}

}  // namespace
