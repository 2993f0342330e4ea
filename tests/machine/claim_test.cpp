#include "machine/dos/claim.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dos_fixture.h"
#include "machine/dos/dos.h"

namespace {

using machine::dos::Claim;
using machine::dos::OtherClaims;

class ClaimTest : public DosTest {
 protected:
  size_t ClaimFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Host("MAILWORK/.palvo")))
      if (e.path().filename().string().rfind(machine::dos::kClaimPrefix, 0) == 0) ++n;
    return n;
  }
};

// The claim outlives its maker while a child that inherited the descriptor
// runs (a transfer program whose session was killed), and is stale and
// removed once that child has ended too.
TEST_F(ClaimTest, LivesAsLongAsAnyHolderAndIsRemovedOnceStale) {
  Dir("MAILWORK");
  Put("MAILWORK/OLD.ZIP", "there before");
  Claim claim;
  ASSERT_EQ(claim.Make("C:\\MAILWORK"), machine::dos::kOk);
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    const char kName[] = "g0001002.100\n";  // names count in any letter case
    bool ok = write(claim.Fd(), kName, sizeof kName - 1) == static_cast<ssize_t>(sizeof kName - 1);
    ssize_t w = write(done[1], "x", 1);
    (void)w;
    ssize_t r = read(go[0], &c, 1);  // holds the lock until told to end
    (void)r;
    _exit(ok ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  claim.Release(false);  // the maker is gone; the child still holds it
  Put("MAILWORK/G0001002.100", "stored by the child");

  OtherClaims live = OtherClaims::Survey("C:\\MAILWORK", nullptr);
  EXPECT_EQ(live.LiveCount(), 1);
  EXPECT_TRUE(live.MayHold("G0001002.100"));
  EXPECT_TRUE(live.MayHold("GONE.ZIP"));  // not there: taken on by its session
  EXPECT_EQ(ClaimFiles(), 1u);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  OtherClaims after = OtherClaims::Survey("C:\\MAILWORK", nullptr);
  EXPECT_EQ(after.LiveCount(), 0);
  EXPECT_FALSE(after.MayHold("G0001002.100"));
  EXPECT_EQ(ClaimFiles(), 0u);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST_F(ClaimTest, OwnClaimIsNotAnotherSessionsAndGoesOnRelease) {
  Dir("MAILWORK");
  Claim own;
  ASSERT_EQ(own.Make("C:\\MAILWORK"), machine::dos::kOk);
  ASSERT_EQ(own.Add("MINE.ZIP"), machine::dos::kOk);
  Put("MAILWORK/MINE.ZIP", "mine");
  EXPECT_FALSE(OtherClaims::Survey("C:\\MAILWORK", &own).MayHold("MINE.ZIP"));
  EXPECT_TRUE(OtherClaims::Survey("C:\\MAILWORK", nullptr).MayHold("MINE.ZIP"));
  own.Release();
  EXPECT_EQ(ClaimFiles(), 0u);
  EXPECT_EQ(Claim().Make("C:\\NOWHERE"), machine::dos::kPathNotFound);
}

}  // namespace
