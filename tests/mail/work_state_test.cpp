// MAILWORK's state directory: what an earlier version kept in MAILWORK itself
// is moved in at start and then used as before.
#include "mail/work_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "machine/dos/claim.h"
#include "machine/dos/state_files.h"
#include "machine/screen/screen.h"
#include "mail/recovery.h"
#include "support/mail_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class WorkState : public MailTest {
 protected:
  // Every entry of a directory, dot-files and directories included.
  Lines Entries(const std::string& rel) const {
    Lines names;
    for (const auto& e : fs::directory_iterator(Host(rel))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Recover() {
    machine::screen::ClearCaptured();
    return RecoverStrandedFiles();
  }
};

// A live claim, the list of files reported once and a DOS receive area, all
// where an earlier version kept them: after the move they are in the state
// directory and recovery honours them (the claimed file and the reported
// one stay, silently); nothing of them is left in MAILWORK.
TEST_F(WorkState, OldFilesMoveInAndAreHonoured) {
  // The reported list as this version writes it, then put back where an
  // earlier version had it.
  WriteFile("MAILIN/FILEIN/DUP.ZIP", "earlier");
  WriteFile("MAILWORK/DUP.ZIP", "left by design");
  EXPECT_FALSE(Recover());
  ASSERT_TRUE(Exists("MAILWORK/.palvo/.palvo-reported"));
  fs::rename(Host("MAILWORK/.palvo/.palvo-reported"), Host("MAILWORK/.palvo-reported"));
  fs::remove_all(Host("MAILWORK/.palvo"));
  // Another session's claim, alive (its lock is held), naming HELD.ZIP.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const std::string claim = std::string(machine::dos::kClaimPrefix) + std::to_string(now.tv_sec) + ".000000000-" +
                            std::to_string(getpid()) + "-1";
  WriteFile("MAILWORK/" + claim, "HELD.ZIP\n");
  const int held = open(Host("MAILWORK/" + claim).c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  WriteFile("MAILWORK/HELD.ZIP", "another session's");
  WriteFile("MAILWORK/.palvo-dos-100-002/G0001002.100", "part of a packet");
  WriteFile("MAILWORK/.palvo-recovery", "");

  EXPECT_EQ(MoveOldWorkState(), "");
  EXPECT_EQ(Entries("MAILWORK"), (Lines{".palvo", "DUP.ZIP", "HELD.ZIP"}));
  EXPECT_EQ(Entries("MAILWORK/.palvo"), (Lines{claim, ".palvo-dos-100-002", ".palvo-recovery", ".palvo-reported"}));
  EXPECT_EQ(ReadFile("MAILWORK/.palvo/.palvo-dos-100-002/G0001002.100"), "part of a packet");

  EXPECT_FALSE(Recover());
  EXPECT_TRUE(ConsoleLines().empty());  // DUP.ZIP was reported before; HELD.ZIP is claimed
  EXPECT_EQ(ReadFile("MAILWORK/HELD.ZIP"), "another session's");
  EXPECT_EQ(ReadFile("MAILWORK/DUP.ZIP"), "left by design");

  // Once the claiming session is gone its file is filed.
  close(held);
  EXPECT_FALSE(Recover());
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/HELD.ZIP"), "another session's");
  EXPECT_EQ(Entries("MAILWORK"), (Lines{".palvo", "DUP.ZIP"}));
}

// A reported list in both places: the old lines go before the new ones, so
// the files of either stay unreported.
TEST_F(WorkState, AReportedListInBothPlacesIsMerged) {
  auto reported = [&](const std::string& name) {
    WriteFile("MAILIN/FILEIN/" + name, "earlier");
    WriteFile("MAILWORK/" + name, "left");
    struct stat st {};
    stat(Host("MAILWORK/" + name).c_str(), &st);
    return name + " 4 " + std::to_string(st.st_mtime) + "\r\n";
  };
  WriteFile("MAILWORK/.palvo-reported", reported("ONE.ZIP"));
  WriteFile("MAILWORK/.palvo/.palvo-reported", reported("TWO.ZIP"));

  EXPECT_EQ(MoveOldWorkState(), "");
  EXPECT_FALSE(Exists("MAILWORK/.palvo-reported"));
  EXPECT_FALSE(Recover());
  EXPECT_TRUE(ConsoleLines().empty());
  EXPECT_TRUE(Exists("MAILWORK/ONE.ZIP") && Exists("MAILWORK/TWO.ZIP"));
}

// A plain file where the state directory goes is named, and neither the
// claim nor recovery can use MAILWORK: nothing is filed, nothing breaks.
TEST_F(WorkState, AFileInTheWayIsNamedAndLeftAlone) {
  WriteFile("MAILWORK/.palvo", "someone's file");
  WriteFile("MAILWORK/G0001077.123", "a packet");
  const std::string problem = MoveOldWorkState();
  EXPECT_NE(problem.find(Host("MAILWORK/.palvo")), std::string::npos) << problem;
  EXPECT_NE(problem.find("not a directory"), std::string::npos) << problem;
  machine::dos::Claim claim;
  EXPECT_NE(claim.Make("C:\\MAILWORK"), machine::dos::kOk);
  EXPECT_FALSE(Recover());
  EXPECT_EQ(ReadFile("MAILWORK/.palvo"), "someone's file");
  EXPECT_EQ(ReadFile("MAILWORK/G0001077.123"), "a packet");
}

}  // namespace
