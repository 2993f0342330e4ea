// The driver on a real connection: the line thread runs the interrupt handler
// while the main flow reads the buffer. Run under ThreadSanitizer as well.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "serial/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Adding RxBufferSize before subtracting keeps the difference from going below zero once the write
// index has wrapped: with size 4096, write 5 and read 4090 it gives (5 + 4096 - 4090) % 4096 = 11.
// Equal indexes give 0, so a ring can show at most 4095 unread bytes.
uint16_t Unread(uint8_t port) {
  const PortState& s = Ports[port];
  return static_cast<uint16_t>((s.RxWriteIndex.load() + s.RxBufferSize - s.RxReadIndex.load()) % s.RxBufferSize);
}

class SerialConcurrencyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testkit::PowerOn(nullptr);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    // The driver's side of the line gets sv_[0]; the tests play the far end on sv_[1].
    testkit::AttachLine(1, machine::MakeFdLine(sv_[0]), GetParam());
  }
  void TearDown() override {
    testkit::PowerOff();
    // TearDown also runs when the assertion in SetUp failed; sv_[1] is still -1 then.
    if (sv_[1] >= 0) close(sv_[1]);
  }
  int sv_[2] = {-1, -1};
};

TEST_P(SerialConcurrencyTest, OneMebibyteArrivesCompleteAndInOrder) {
  const size_t total = size_t{1} << 20;
  std::vector<uint8_t> data(total);
  // The fixed seed gives the same bytes in every run, so a reported difference can be looked at
  // again.
  std::mt19937 rng(12345);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());

  // The sender needs its own thread: send blocks once the socket's buffers are full, which the
  // pauses below bring about on purpose.
  std::thread writer([&] {
    size_t off = 0;
    while (off < total) {
      ssize_t n = send(sv_[1], data.data() + off, std::min<size_t>(65536, total - off), MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });

  std::vector<uint8_t> got;
  got.reserve(total);
  const auto deadline = Clock::now() + std::chrono::seconds(200);
  // The pauses fall at 100000, 400000, 700000 and 1000000 bytes. The last one leaves 48576 bytes
  // to come, still enough to fill the 4095 places.
  size_t next_pause = 100000;
  bool filled_every_time = true;
  while (got.size() < total && Clock::now() < deadline) {
    if (got.size() >= next_pause) {
      // A slow reader: nothing is taken until the buffer is full, and the
      // sender is held back meanwhile.
      next_pause += 300000;
      auto until = Clock::now() + std::chrono::seconds(20);
      while (Unread(1) != 4095 && Clock::now() < until) machine::Idle();
      // The result is kept in a flag and checked after the join: a fatal assertion here would
      // leave the test while the writer is joinable, and destroying such a std::thread ends the
      // program.
      filled_every_time = filled_every_time && Unread(1) == 4095;
    }
    uint8_t ch;
    if (PortReadChar(1, ch)) {
      got.push_back(ch);
    } else {
      machine::Idle();
    }
  }
  shutdown(sv_[1], SHUT_RDWR);  // frees a writer that is still blocked after a failure
  writer.join();

  EXPECT_TRUE(filled_every_time);
  ASSERT_EQ(got.size(), total);
  size_t first_bad = 0;
  while (first_bad < total && got[first_bad] == data[first_bad]) ++first_bad;
  EXPECT_EQ(first_bad, total) << "first difference at byte " << first_bad;
}

TEST_P(SerialConcurrencyTest, DtrDropHangsUpTheSocket) {
  ASSERT_TRUE(PortCarrier(1));
  PortDropDtr(1);
  pollfd p{sv_[1], POLLIN, 0};
  // poll counts the end of a connection as readable, so 1 here and 0 bytes from read together mean
  // hung up, not silent.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(read(sv_[1], &c, 1), 0) << "the far end sees the connection end";
  EXPECT_FALSE(PortCarrier(1));
}

TEST_P(SerialConcurrencyTest, BytesSentWhileReceivingGoOutInOrder) {
  std::string out;
  for (int i = 0; i < 2000; ++i) out.push_back(static_cast<char>('A' + i % 26));
  std::thread echo([&] {
    // The far end answers every byte; both directions run at once.
    char buf[256];
    size_t seen = 0;
    while (seen < out.size()) {
      pollfd p{sv_[1], POLLIN, 0};
      // The time limit lets the thread end when bytes went missing, so that the join below cannot
      // wait for ever.
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(sv_[1], buf, sizeof buf);
      if (n <= 0) return;
      seen += static_cast<size_t>(n);
      if (send(sv_[1], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  std::string back;
  for (char c : out) {
    ASSERT_TRUE(PortSendChar(1, static_cast<uint8_t>(c)));
    uint8_t ch;
    while (PortReadChar(1, ch)) back.push_back(static_cast<char>(ch));
  }
  // The sending loop picks up what has come back so far; the rest gets 20 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (back.size() < out.size() && Clock::now() < deadline) {
    uint8_t ch;
    if (PortReadChar(1, ch)) {
      back.push_back(static_cast<char>(ch));
    } else {
      machine::Idle();
    }
  }
  echo.join();
  EXPECT_EQ(back, out);
}

INSTANTIATE_TEST_SUITE_P(FifoOnOff, SerialConcurrencyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fifo" : "NoFifo"; });

}  // namespace
