// The kit's child runner: what the tests and benches rely on when they run
// the real programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "temp_dir.h"

namespace {

constexpr int kKilled = 128 + SIGKILL;
// Several times what a pipe holds: written all at once before reading, it
// would leave both sides waiting on each other.
constexpr size_t kBigInput = 1 << 20;
// For a child that never ends; no figure the test measures.
constexpr double kShortLimit = 0.3;

// Whether process `pid` ends within the bound (its pidfd turns readable).
bool Ends(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, static_cast<int>(testkit::kEventWait * 1000)) == 1;
  close(fd);
  return ended;
}

TEST(RunChild, CapturesOutputErrorsAndExitCodeAndFeedsInputOfAnySize) {
  testkit::ChildOptions o;
  o.input = std::string(kBigInput, 'x');
  o.errors_apart = true;
  testkit::ChildResult r = testkit::RunChild({"/bin/sh", "-c", "wc -c; echo oops >&2; exit 3"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, std::to_string(kBigInput) + "\n");
  EXPECT_EQ(r.errors, "oops\n");

  // Copied straight back: the output is read while the input is written.
  r = testkit::RunChild({"/bin/cat"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), kBigInput);
}

TEST(RunChild, SetsItsEnvironmentDirectoryAndDescriptorThree) {
  testkit::TempDir dir("child");
  ASSERT_TRUE(dir.ok());
  setenv("PALVO_CHILD_TEST_GONE", "set", 1);
  int line[2];
  ASSERT_EQ(pipe(line), 0);
  testkit::ChildOptions o;
  o.env = {"PALVO_CHILD_TEST=given"};
  o.unset = {"PALVO_CHILD_TEST_GONE"};
  o.cwd = dir.path();
  o.fd3 = line[1];
  testkit::ChildResult r = testkit::RunChild(
      {"/bin/sh", "-c", "echo \"$PALVO_CHILD_TEST ${PALVO_CHILD_TEST_GONE-unset} $(pwd)\"; echo on3 >&3"}, o);
  unsetenv("PALVO_CHILD_TEST_GONE");
  close(line[1]);
  char got[16] = {};
  EXPECT_EQ(read(line[0], got, sizeof got - 1), 4);
  close(line[0]);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "given unset " + dir.path() + "\n");
  EXPECT_STREQ(got, "on3\n");
}

TEST(RunChild, KillsAProgramAndWhatItStartedAtTheTimeLimit) {
  testkit::ChildOptions o;
  o.timeout = kShortLimit;
  testkit::ChildResult r = testkit::RunChild({"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, kKilled);
  ASSERT_FALSE(r.output.empty());
  EXPECT_TRUE(Ends(std::stoi(r.output))) << "the program's own child outlived it";
}

TEST(Child, ReadsLinesInTurnOrBySearchAndKillsItsGroupWhenDestroyed) {
  pid_t left = -1;
  {
    testkit::Child child({"/bin/sh", "-c", "printf 'one\\r\\ntwo\\nthree\\nfour\\n'; sleep 600 & echo $!; wait"}, {});
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, testkit::kEventWait));
    EXPECT_EQ(line, "one");  // "\r" dropped
    // Skips "two"; the next line in turn is the one after the found one.
    EXPECT_EQ(child.NextLineWith("hre"), "three");
    ASSERT_TRUE(child.ReadLine(&line, testkit::kEventWait));
    EXPECT_EQ(line, "four");
    ASSERT_TRUE(child.ReadLine(&line, testkit::kEventWait));
    left = std::stoi(line);
    // A search by position sees every line, read or not, with its time.
    EXPECT_GE(child.WaitForLine("two", 0), child.started());
    EXPECT_LT(child.WaitForLine("two", 0, 2), 0);
    EXPECT_EQ(child.NextLineWith("never", kShortLimit), "");
    EXPECT_EQ(child.WaitForExit(kShortLimit), -1);
    EXPECT_TRUE(child.running());
  }
  EXPECT_TRUE(Ends(left)) << "the program's own child outlived its Child";
}

TEST(Child, CountsALastLineWithoutItsEndAndReportsTheExit) {
  testkit::Child child({"/bin/sh", "-c", "printf 'first\\nlast'; exit 5"}, {});
  EXPECT_EQ(child.WaitForExit(), 5);
  EXPECT_FALSE(child.running());
  ASSERT_EQ(child.lines().size(), 2u);
  EXPECT_EQ(child.lines()[1].text, "last");
  EXPECT_EQ(child.Output(), "first\nlast");
  EXPECT_GE(child.ended(), child.started());
}

}  // namespace
