// The answerer's time limits, driven by a fake clock in-process: a call that
// lasts too long, and a stop, first ask the script to end and hang up, and
// kill it only when it has not ended after the grace time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../answer/answerer.h"
#include "answer_harness.h"
#include "machine/runtime/runtime.h"

using answer::AnswerOptions;
using answer::Answerer;
using answer_test::Caller;
using answer_test::TempDir;
using answer_test::WriteFile;

namespace {

enum class Trigger { kCallLimit, kStop, kStopTwice };

class AnswererLimitTest : public ::testing::TestWithParam<Trigger> {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "PALVO.CNF", "1\n");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Deaf to "please end" and blocked on a fifo nobody opens: only a kill
    // ends it. It reports once it has become deaf.
    WriteFile(dir_ / "stubborn.sh",
              "#!/bin/sh\ntrap '' TERM\necho ready\nread x < \"$1/fifo\"\n", true);
    options_.home = dir_.path();
    options_.kvpath = "C:\\NODE";
    options_.kvpath_given = true;
    options_.script = dir_ / "stubborn.sh";
    options_.script_args = {dir_.path()};
    options_.call_limit = 60;
    options_.grace = 5;
  }

  Answerer Make() {
    return Answerer(
        options_, [this](const std::string& line) { out_.push_back(line); },
        [this] { return clock_.Elapsed(); });
  }

  // Steps until `done` holds; the bound is real time, only a safeguard.
  bool StepUntil(Answerer& a, const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      a.Step(20);
    }
    return true;
  }

  bool Said(const std::string& text) const {
    for (const auto& l : out_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir dir_;
  AnswerOptions options_;
  machine::FakeClock clock_;
  std::vector<std::string> out_;
};

TEST_P(AnswererLimitTest, HangsUpAtOnceAndKillsAfterTheGraceTime) {
  Answerer a = Make();
  std::string error;
  ASSERT_TRUE(a.Start(&error)) << error;
  Caller caller;
  ASSERT_TRUE(caller.Dial(a.Port()));
  ASSERT_TRUE(StepUntil(a, [&] { return Said("[line 1] ready"); }));

  clock_.Advance(59.5);
  a.Step(0);
  EXPECT_FALSE(caller.HungUp()) << "hung up before the call limit";
  EXPECT_FALSE(Said("time limit"));

  switch (GetParam()) {
    case Trigger::kCallLimit:
      clock_.Advance(0.5);
      a.Step(0);
      EXPECT_TRUE(Said("line 1: call time limit reached, hanging up"));
      break;
    case Trigger::kStop:
    case Trigger::kStopTwice:
      a.Stop();
      EXPECT_TRUE(Said("stopping, 1 running"));
      break;
  }
  EXPECT_TRUE(caller.WaitForHangUp()) << "the call was not hung up when told to end";
  // A stop ends the listening at once; a call limit leaves it alone (with the
  // one line busy, callers meanwhile hear BUSY).
  EXPECT_EQ(a.Listening(), GetParam() == Trigger::kCallLimit);

  if (GetParam() == Trigger::kStopTwice) {
    a.Stop();  // a second request does not wait for the grace time
  } else {
    clock_.Advance(4.5);
    a.Step(0);
    EXPECT_EQ(a.ActiveCalls(), 1) << "killed before the grace time was over";
    clock_.Advance(0.5);
  }
  ASSERT_TRUE(StepUntil(a, [&] { return a.ActiveCalls() == 0; }));
  EXPECT_TRUE(Said("ended, ended by signal 9"));
  // A stop ends the answerer; a call limit only ends that call.
  EXPECT_EQ(a.Finished(), GetParam() != Trigger::kCallLimit);
  EXPECT_EQ(a.Listening(), GetParam() == Trigger::kCallLimit);
}

INSTANTIATE_TEST_SUITE_P(Triggers, AnswererLimitTest,
                         ::testing::Values(Trigger::kCallLimit, Trigger::kStop,
                                           Trigger::kStopTwice),
                         [](const ::testing::TestParamInfo<Trigger>& info) {
                           switch (info.param) {
                             case Trigger::kCallLimit: return "CallLimit";
                             case Trigger::kStop: return "Stop";
                             case Trigger::kStopTwice: return "StopTwice";
                           }
                           return "Unknown";
                         });

// A script that writes faster than its lines are logged does not hold the
// loop: a request (here the log's reopening) is seen while it still writes.
TEST_F(AnswererLimitTest, AFloodingScriptLeavesTheLoopFreeForRequests) {
  constexpr int kFloodLines = 3000000;
  WriteFile(dir_ / "flood.sh", "#!/bin/sh\nyes tick | head -n " + std::to_string(kFloodLines) + "\n", true);
  options_.script = dir_ / "flood.sh";
  Answerer a = Make();
  int requests[2];
  ASSERT_EQ(pipe(requests), 0);
  a.SetStopFd(requests[0]);
  size_t lines_at_reopen = 0;
  bool reopened = false;
  a.SetReopenLog([&] {
    reopened = true;
    lines_at_reopen = out_.size();
  });
  std::string error;
  ASSERT_TRUE(a.Start(&error)) << error;
  Caller caller;
  ASSERT_TRUE(caller.Dial(a.Port()));
  ASSERT_TRUE(StepUntil(a, [&] { return Said("[line 1] tick"); }));

  ASSERT_EQ(write(requests[1], &Answerer::kReopenLogRequest, 1), 1);
  ASSERT_TRUE(StepUntil(a, [&] { return reopened; }));
  EXPECT_LT(lines_at_reopen, static_cast<size_t>(kFloodLines / 2)) << "the request waited for the flood to end";

  a.Stop();
  ASSERT_TRUE(StepUntil(a, [&] { return a.ActiveCalls() == 0; }));
  close(requests[1]);
  close(requests[0]);
}

}  // namespace
