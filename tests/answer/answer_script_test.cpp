// The sample batch script examples/answer.sh, with a stand-in palvo that
// ends with a chosen errorlevel: what it does for each, and that the other
// mailer's command gets the still connected line on standard input and
// output and on descriptor 3.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "answer_harness.h"

using answer_test::Caller;
using answer_test::Child;
using testkit::ReadWholeFile;
using answer_test::TempDir;
using answer_test::WriteFile;

namespace {

const std::string kScript = std::string(PALVO_SOURCE_DIR) + "/examples/answer.sh";
const std::string kAnswer = std::string(PALVO_BIN_DIR) + "/palvo-answer";

class AnswerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    answer_test::MakeDir(dir_ / "bin");
    WriteFile(dir_ / "bin/palvo", R"(#!/bin/sh
[ "$1" = "/H" ] || { echo "palvo got $*"; exit 99; }
printf 'palvo on %s\n' "$PALVO_COM1" >&3
exit "$FAKE_PALVO_CODE"
)",
              true);
    // The other mailer speaks on standard output, hears on standard input
    // and answers on descriptor 3: the line is on all three.
    WriteFile(dir_ / "other.sh", R"(#!/bin/sh
printf 'other mailer %s %s\n' "$1" "$2"
IFS= read -r x
printf 'other got %s\n' "$x" >&3
exit 5
)",
              true);
    WriteFile(dir_ / "arrived.sh", R"(#!/bin/sh
if { printf '' >&3; } 2>/dev/null; then echo "with line" > "$1"; else echo "without line" > "$1"; fi
)",
              true);
    // The "*" shows that the command's words are not expanded as file names.
    other_ = dir_ / "other.sh" + " first *";
    arrived_ = dir_ / "arrived.sh" + " " + (dir_ / "arrived");
  }

  // Runs the script on one end of a socket pair; the caller holds the other.
  bool Run(Child& run, Caller& caller, std::vector<std::string> env) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    env.push_back("PALVO_COM1=fd:3");
    testkit::ChildOptions options;
    options.env = env;
    options.fd3 = pair[1];
    bool ok = run.Start({kScript}, options);
    close(pair[1]);
    caller.Adopt(pair[0]);
    return ok;
  }

  std::string Path() const { return "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin"; }

  TempDir dir_;
  std::string other_, arrived_;
};

TEST_F(AnswerScriptTest, ActsOnEachErrorlevel) {
  struct Case {
    int palvo_code;
    bool other_set, arrived_set;
    int exit_code;
    bool other_runs;
    const char* arrived;  // what the mail-arrived command recorded
  } cases[] = {
      {0, true, true, 0, false, ""},
      {1, true, true, 5, true, ""},  // exec'd: its code is the script's
      {1, false, true, 1, false, ""},
      {2, true, true, 2, false, "without line\n"},
      {2, true, false, 2, false, ""},
      {7, true, true, 7, false, ""},  // e.g. a run-time error stop
      {10, true, true, 10, false, ""},  // PALVO.CNF refused
      {11, true, true, 11, false, ""},  // a machine setting refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("errorlevel " + std::to_string(c.palvo_code) +
                 (c.other_set ? " other set" : " other unset") +
                 (c.arrived_set ? " arrived set" : " arrived unset"));
    unlink((dir_ / "arrived").c_str());
    Child run;
    Caller caller;
    ASSERT_TRUE(Run(run, caller,
                    {Path(), "PALVO_BIN=", "FAKE_PALVO_CODE=" + std::to_string(c.palvo_code),
                     "PALVO_OTHER_MAILER=" + (c.other_set ? other_ : ""),
                     "PALVO_MAIL_ARRIVED=" + (c.arrived_set ? arrived_ : "")}));
    EXPECT_EQ(caller.ReadUntil("\n"), "palvo on fd:3\n");
    if (c.other_runs) {
      // The line is still up after palvo ended, and it is the other mailer's.
      EXPECT_EQ(caller.ReadUntil("\n"), "other mailer first *\n");
      caller.Send("ping\n");
      EXPECT_EQ(caller.ReadUntil("\n"), "other got ping\n");
    }
    EXPECT_TRUE(caller.WaitForHangUp());
    EXPECT_EQ(caller.buffered(), "");
    EXPECT_EQ(run.WaitForExit(), c.exit_code) << run.Output();
    EXPECT_NE(run.Output().find("palvo /H ended with errorlevel " +
                                std::to_string(c.palvo_code)),
              std::string::npos)
        << run.Output();
    EXPECT_EQ(ReadWholeFile(dir_ / "arrived"), c.arrived);
    // Every errorlevel above 2 is told apart from mail.
    EXPECT_EQ(run.Output().find("answer.sh: no mail: palvo /H was refused or stopped (errorlevel " +
                                std::to_string(c.palvo_code) + ")") != std::string::npos,
              c.palvo_code > 2)
        << run.Output();
  }
}

TEST_F(AnswerScriptTest, FindsPalvoThroughPalvoBin) {
  for (std::string bin : {dir_ / "bin/palvo", dir_ / "bin"}) {
    SCOPED_TRACE("PALVO_BIN=" + bin);
    Child run;
    Caller caller;
    ASSERT_TRUE(Run(run, caller,
                    {"PATH=/usr/bin:/bin", "PALVO_BIN=" + bin, "FAKE_PALVO_CODE=0",
                     "PALVO_OTHER_MAILER=", "PALVO_MAIL_ARRIVED="}));
    EXPECT_EQ(caller.ReadUntil("\n"), "palvo on fd:3\n");
    EXPECT_EQ(run.WaitForExit(), 0) << run.Output();
  }
}

// The whole chain: palvo-answer takes the call, answer.sh runs palvo /H,
// which hands back with errorlevel 1, and the other mailer talks to the caller.
TEST_F(AnswerScriptTest, AnAnsweredCallReachesTheOtherMailer) {
  std::string node = dir_ / "node";
  answer_test::MakeDir(node);
  WriteFile(node + "/PALVO.CNF", "1\n");
  Child answerer;
  testkit::ChildOptions options;
  options.env = {Path(), "PALVO_BIN=", "FAKE_PALVO_CODE=1", "PALVO_OTHER_MAILER=" + other_, "PALVO_MAIL_ARRIVED="};
  ASSERT_TRUE(answerer.Start({kAnswer, "--port", "0", "--once", "--home", node, "--kvpath", "C:", "--script", kScript},
                             options));
  std::string listening = answerer.NextLineWith("listening on 127.0.0.1:");
  ASSERT_NE(listening, "") << answerer.Output();
  Caller caller;
  ASSERT_TRUE(caller.Dial(std::stoi(listening.substr(listening.find("127.0.0.1:") + 10))));
  // No banner: only what palvo and then the other mailer sent.
  EXPECT_EQ(caller.ReadUntil("palvo on fd:3\n"), "palvo on fd:3\n");
  EXPECT_EQ(caller.ReadUntil("\n"), "other mailer first *\n");
  caller.Send("ping\n");
  EXPECT_EQ(caller.ReadUntil("\n"), "other got ping\n");
  EXPECT_TRUE(caller.WaitForHangUp());
  EXPECT_NE(answerer.NextLineWith("[line 1] answer.sh: palvo /H ended with errorlevel 1"), "");
  EXPECT_NE(answerer.NextLineWith("ended, exit code 5"), "") << answerer.Output();
  EXPECT_EQ(answerer.WaitForExit(), 0);
}

}  // namespace
