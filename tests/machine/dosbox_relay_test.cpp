// The relay between the call and DOSBox's modem, on a clock the test gives.
#include <gtest/gtest.h>

#include <string>

#include "machine/dosbox/relay.h"

namespace {

using machine::dosbox::Relay;
using machine::dosbox::RelayLimits;

// Limits in binary fractions, so that sums of times compare exactly.
RelayLimits TestLimits() {
  RelayLimits l;
  l.drain = 0.25;
  return l;
}
using machine::dosbox::Signal;
using machine::dosbox::StopReason;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Takes everything the relay offers DOSBox at `now`, as DOSBox would.
std::string TakeForDos(Relay& r, double now) {
  std::string taken;
  for (std::string_view out = r.ForDos(now); !out.empty(); out = r.ForDos(now)) {
    taken.append(out);
    r.SentToDos(out.size(), now);
  }
  return taken;
}

void Line(Relay& r, const std::string& s, double now) {
  r.FromLine(reinterpret_cast<const uint8_t*>(s.data()), s.size(), now);
}
void Dos(Relay& r, const std::string& s, double now) {
  r.FromDos(reinterpret_cast<const uint8_t*>(s.data()), s.size(), now);
}

TEST(DosboxRelay, TelnetToTheModemAndTheProgramsBytesAsTheyAre) {
  Relay r(TestLimits(), 0);
  EXPECT_FALSE(r.WantLine());  // nothing is read from the call before DOSBox dials
  r.Dialled(1);
  EXPECT_TRUE(r.WantLine());
  // The opening comes first; the line's bytes wait for the program.
  Line(r, Bytes({'a', 0xFF, 'b', 0x00}), 1.1);
  EXPECT_EQ(TakeForDos(r, 1.1), Bytes({0xFF, 0xFB, 0x00}));
  Dos(r, Bytes({0xFF, 0x11, '+', '+', '+'}), 1.2);
  EXPECT_EQ(TakeForDos(r, 1.2), Bytes({'a', 0xFF, 0xFF, 'b', 0x00}));
  EXPECT_EQ(std::string(r.ForLine()), Bytes({0xFF, 0x11, '+', '+', '+'}));
  r.SentToLine(2);
  EXPECT_EQ(std::string(r.ForLine()), "+++");
  EXPECT_EQ(r.BytesFromLine(), 4u);
  EXPECT_EQ(r.BytesFromDos(), 5u);
  EXPECT_DOUBLE_EQ(r.FirstDosByteAt(), 1.2);
}

TEST(DosboxRelay, TheLinesBytesWaitForTheProgramOnlyUpToTheHold) {
  const RelayLimits limits = TestLimits();
  Relay r(limits, 0);
  r.Dialled(10);
  TakeForDos(r, 10);  // the opening
  Line(r, "hello", 10.1);
  EXPECT_EQ(TakeForDos(r, 10.25), "");
  // Meanwhile the modem is kept quiet as ever.
  EXPECT_DOUBLE_EQ(r.NextDeadline(10.25), 10 + limits.keepalive);
  EXPECT_EQ(TakeForDos(r, 10 + limits.keepalive), Bytes({0xFF, 0xF9}));
  EXPECT_DOUBLE_EQ(r.NextDeadline(10.5), 10 + limits.hold);
  EXPECT_EQ(TakeForDos(r, 10 + limits.hold), "hello");
  // Bytes DOSBox has not taken yet are waited for on its descriptor, not by time.
  Line(r, "more", 12);
  ASSERT_EQ(std::string(r.ForDos(12)), "more");
  EXPECT_GT(r.NextDeadline(12), 100);
}

TEST(DosboxRelay, AQuietModemGetsAGoAheadAndNothingElse) {
  const RelayLimits limits = TestLimits();
  Relay r(limits, 0);
  r.Dialled(0);
  TakeForDos(r, 0);
  Dos(r, "x", 0.1);
  EXPECT_EQ(TakeForDos(r, 0.3), "");
  EXPECT_DOUBLE_EQ(r.NextDeadline(0.3), limits.keepalive);
  EXPECT_EQ(TakeForDos(r, limits.keepalive), Bytes({0xFF, 0xF9}));
  // A pair half taken is finished before the line's bytes.
  ASSERT_EQ(std::string(r.ForDos(1.2)), Bytes({0xFF, 0xF9}));
  r.SentToDos(1, 1.2);
  Line(r, "zy", 1.3);
  EXPECT_EQ(TakeForDos(r, 1.3), Bytes({0xF9, 'z', 'y'}));
  // Data flowing keeps it from coming.
  Line(r, "w", 1.7);
  EXPECT_EQ(TakeForDos(r, 1.7), "w");
  EXPECT_EQ(TakeForDos(r, 1.9), "");
  // Once the call is over no more of them.
  r.LineEnded(2);
  EXPECT_EQ(TakeForDos(r, 5), "");
}

TEST(DosboxRelay, TheCarrierDropsOnlyAfterTheModemHasTakenEverything) {
  const RelayLimits limits = TestLimits();
  Relay r(limits, 0);
  r.Dialled(0);
  Dos(r, "go", 0);  // the program reads: nothing held
  Line(r, "last words", 1);
  r.LineEnded(1);
  EXPECT_FALSE(r.WantLine());
  EXPECT_FALSE(r.DropCarrier(1, 0));  // still to be sent
  EXPECT_EQ(TakeForDos(r, 1), Bytes({0xFF, 0xFB, 0x00}) + "last words");
  EXPECT_FALSE(r.DropCarrier(1, 10));  // still in the kernel's queue
  EXPECT_FALSE(r.DropCarrier(1.5, 0));
  EXPECT_FALSE(r.DropCarrier(1.5 + limits.drain / 2, 0));
  EXPECT_TRUE(r.DropCarrier(1.5 + limits.drain, 0));
  EXPECT_TRUE(r.CarrierDropped());
  EXPECT_FALSE(r.DropCarrier(2, 0));
  // The program then has the end limit to finish by itself.
  EXPECT_EQ(r.Due(1 + limits.end - 0.1), Signal::kNone);
  EXPECT_EQ(r.Due(1 + limits.end), Signal::kTerm);
  EXPECT_EQ(r.Reason(), StopReason::kCallEnded);
}

TEST(DosboxRelay, LimitsStopDosboxWithTermThenKill) {
  const RelayLimits limits = TestLimits();
  struct Case {
    const char* what;
    StopReason reason;
    double at;  // when the stop is due
  };
  const Case cases[] = {
      {"never dialled", StopReason::kNoDial, limits.start},
      {"no byte either way", StopReason::kStalled, 5 + limits.stall},
      {"hung up and kept running", StopReason::kHungUp, 7 + limits.end},
  };
  for (const Case& c : cases) {
    Relay r(limits, 0);
    if (c.reason == StopReason::kNoDial) {
      EXPECT_DOUBLE_EQ(r.NextDeadline(0), c.at);
    } else {
      r.Dialled(2);
      Line(r, "x", 5);
    }
    if (c.reason == StopReason::kHungUp) r.DosHungUp(7);
    EXPECT_EQ(r.Due(c.at - 0.01), Signal::kNone) << c.what;
    EXPECT_EQ(r.Due(c.at), Signal::kTerm) << c.what;
    EXPECT_EQ(r.Reason(), c.reason) << c.what;
    EXPECT_EQ(r.Due(c.at + 1), Signal::kNone) << c.what;
    EXPECT_EQ(r.Due(c.at + limits.kill), Signal::kKill) << c.what;
    EXPECT_EQ(r.Due(c.at + limits.kill + 1), Signal::kNone) << c.what;
  }
}

TEST(DosboxRelay, FinishedOnceDosboxEndedAndItsLastBytesAreOnTheLine) {
  const RelayLimits limits = TestLimits();
  Relay r(limits, 0);
  r.Dialled(0);
  Dos(r, "bye", 1);
  r.DosboxEnded(1.5);
  EXPECT_FALSE(r.Finished(1.5));  // its connection may still hold bytes
  r.DosHungUp(1.6);
  EXPECT_FALSE(r.Finished(1.6));  // "bye" not yet on the line
  r.SentToLine(3);
  EXPECT_TRUE(r.Finished(1.7));
  EXPECT_EQ(r.Due(100), Signal::kNone);  // nothing is stopped once it ended

  // Once the relay has dropped the carrier there is nothing more to read
  // from DOSBox: its end finishes the run.
  Relay dropped(limits, 0);
  dropped.Dialled(0);
  Dos(dropped, "x", 0);
  dropped.LineEnded(1);
  TakeForDos(dropped, 1);
  dropped.DropCarrier(1, 0);
  ASSERT_TRUE(dropped.DropCarrier(1 + limits.drain, 0));
  dropped.DosboxEnded(3);
  EXPECT_TRUE(dropped.Finished(3));

  // A line that takes nothing is given up on after the end limit.
  Relay stuck(limits, 0);
  stuck.Dialled(0);
  Dos(stuck, "bye", 1);
  stuck.DosHungUp(1);
  stuck.DosboxEnded(1);
  EXPECT_FALSE(stuck.Finished(1 + limits.end - 0.1));
  EXPECT_TRUE(stuck.Finished(1 + limits.end));
}

}  // namespace
