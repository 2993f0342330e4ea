/*
 * Checks the BSY mark that lets one session at a time work on a node's mail. The lock on the file
 * is what stops a second session, not the file's presence: a normal exit removes both, while a
 * crash leaves only the file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"
#include "mail/node_lock.h"
#include "support/mail_fixture.h"

namespace {

class NodeLockTest : public MailTest {};

TEST_F(NodeLockTest, OneSessionAtATimeAndTheMarkGoesWithItsHolder) {
  EXPECT_EQ(NodeLockPath(), "C:\\MAILOUT\\BSY077.123");
  ASSERT_EQ(TakeNodeLock(), NodeMark::kTaken);
  EXPECT_TRUE(Exists("MAILOUT/BSY077.123"));
  machine::dos::FileLock other;
  EXPECT_EQ(other.Acquire(NodeLockPath()), machine::dos::kLockViolation);
  // The mark is released by the exit path, however the program ends.
  EXPECT_EQ(RunToExit([] { machine::Halt(0); }), 0);
  EXPECT_FALSE(Exists("MAILOUT/BSY077.123"));
  EXPECT_EQ(other.Acquire(NodeLockPath()), machine::dos::kOk);
  other.Release();
}

TEST_F(NodeLockTest, AMarkLeftByACrashedSessionDoesNotStopTheNext) {
  pid_t pid = fork();
  // _exit runs no destructors or exit handlers, so the file stays while the system drops the lock
  // as the child ends.
  if (pid == 0) {
    machine::dos::FileLock lock;
    _exit(lock.Acquire(NodeLockPath()) == machine::dos::kOk ? 0 : 1);  // ends without releasing
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Exists("MAILOUT/BSY077.123"));  // left behind, but nobody holds it
  machine::dos::FileLock lock;
  EXPECT_EQ(lock.Acquire(NodeLockPath()), machine::dos::kOk);
}

TEST_F(NodeLockTest, NoMailoutMeansNoMarkAndNoStop) {
  State.MailDrive = "Q:";
  // Without MAILOUT there is nowhere to put a mark, yet the answer is still kTaken, so a caller
  // can go on.
  EXPECT_EQ(TakeNodeLock(), NodeMark::kTaken);
}

}  // namespace
