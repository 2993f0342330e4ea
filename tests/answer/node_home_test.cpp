// The per-line homes: their DOS names, finding the node's directory through
// the drive settings, and the links to the node's configuration and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "../../answer/node_home.h"
#include "answer_harness.h"

using answer::HostDirOfDosPath;
using answer::LineKvpath;
using answer::PrepareLineHome;
using answer_test::MakeDir;
using testkit::ReadWholeFile;
using answer_test::TempDir;
using answer_test::WriteFile;

namespace {

// Returns the text stored in the link itself, not the path it resolves to, so a test can tell a
// relative target from an absolute one. readlink writes no terminating zero, hence the string is
// built from the returned length. A missing or ordinary file gives the marker text, which matches
// no expected target.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("(not a link)") : std::string(buf, static_cast<size_t>(n));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable for the test. The old value is copied before setenv runs,
  // since the pointer from getenv may not survive a change to the environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set before, which differs from set to an empty string: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

}  // namespace

TEST(LineKvpath, AppendsTheLineDirectoryToKvpath) {
  struct Case {
    const char* kvpath;
    int line;
    const char* want;
  } cases[] = {
      {"C:\\MAILER", 1, "C:\\MAILER\\LINE1"},
      {"C:\\MAILER\\", 2, "C:\\MAILER\\LINE2"},  // a trailing backslash is not doubled
      {"C:", 1, "C:\\LINE1"},
      {"C:\\", 12, "C:\\LINE12"},
      {"", 3, "\\LINE3"},  // no KVPATH: the root of the current drive
  };
  for (const auto& c : cases) EXPECT_EQ(LineKvpath(c.kvpath, c.line), c.want) << c.kvpath;
}

// The directory on disk is in mixed case while the DOS paths vary theirs, and each expected result
// carries the spelling on disk: D:\MAILER\SUB must come back as Mailer/Sub under the drive's
// directory. A ".." is refused even where the path would lead back to an existing directory.
TEST(HostDirOfDosPath, MapsTheDriveAndMatchesComponentsWithoutCase) {
  TempDir drive;
  MakeDir(drive / "Mailer/Sub");
  ScopedEnv d("PALVO_DRIVE_D", drive.path().c_str());
  ScopedEnv e("PALVO_DRIVE_E", nullptr);
  struct Case {
    const char* dos;
    std::string want;  // empty: refused
  } cases[] = {
      {"D:\\MAILER\\SUB", drive / "Mailer/Sub"},
      {"d:\\mailer", drive / "Mailer"},
      {"D:\\Mailer\\", drive / "Mailer"},
      {"D:", drive.path()},
      {"D:\\NOPE", ""},
      {"D:\\MAILER\\..\\MAILER", ""},
      {"E:\\MAILER", ""},  // no such drive
  };
  for (const auto& c : cases) {
    std::string host, error;
    bool ok = HostDirOfDosPath(c.dos, &host, &error);
    // A refusal must also explain itself, so the error text is checked along with the false
    // result.
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << c.dos << " gave " << host;
      EXPECT_FALSE(error.empty()) << c.dos;
    } else {
      EXPECT_TRUE(ok) << c.dos << ": " << error;
      EXPECT_EQ(host, c.want) << c.dos;
    }
  }
}

TEST(HostDirOfDosPath, DriveCIsTheWorkingDirectoryUnlessSet) {
  ScopedEnv c("PALVO_DRIVE_C", nullptr);
  std::string host, error;
  ASSERT_TRUE(HostDirOfDosPath("C:", &host, &error)) << error;
  EXPECT_EQ(host, ".");
  // An empty DOS path has no drive letter and gives the same directory as "C:" does here.
  ASSERT_TRUE(HostDirOfDosPath("", &host, &error)) << error;
  EXPECT_EQ(host, ".");
}

class LineHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir_ / "PALVO.CNF", "1\n38400\n"); }
  TempDir dir_;
  std::string error_;
};

TEST_F(LineHomeTest, LinksTheNodesFilesAndCreatesAMissingLog) {
  ASSERT_TRUE(PrepareLineHome(dir_.path(), 3, &error_)) << error_;
  EXPECT_EQ(LinkTarget(dir_ / "LINE3/PALVO.CNF"), "../PALVO.CNF");
  EXPECT_EQ(LinkTarget(dir_ / "LINE3/PALVO.LOG"), "../PALVO.LOG");
  EXPECT_EQ(ReadWholeFile(dir_ / "LINE3/PALVO.CNF"), "1\n38400\n");
  // Appending through the link lands in the node's one log.
  WriteFile(dir_ / "LINE3/PALVO.LOG", "entry\n");
  EXPECT_EQ(ReadWholeFile(dir_ / "PALVO.LOG"), "entry\n");
}

TEST_F(LineHomeTest, KeepsAnExistingLogAndIsRepeatable) {
  WriteFile(dir_ / "PALVO.LOG", "old lines\n");
  ASSERT_TRUE(PrepareLineHome(dir_.path(), 1, &error_)) << error_;
  // The second run meets the directory and links made by the first; it must succeed and leave the
  // log's contents alone.
  ASSERT_TRUE(PrepareLineHome(dir_.path(), 1, &error_)) << error_;
  EXPECT_EQ(ReadWholeFile(dir_ / "PALVO.LOG"), "old lines\n");
  EXPECT_EQ(ReadWholeFile(dir_ / "LINE1/PALVO.LOG"), "old lines\n");
}

TEST_F(LineHomeTest, FollowsTheLetterCaseOfWhatIsThere) {
  unlink((dir_ / "PALVO.CNF").c_str());
  WriteFile(dir_ / "palvo.cnf", "lower\n");
  MakeDir(dir_ / "line2");
  ASSERT_TRUE(PrepareLineHome(dir_.path(), 2, &error_)) << error_;
  struct stat st {};
  EXPECT_NE(stat((dir_ / "LINE2").c_str(), &st), 0) << "a second line directory was made";
  EXPECT_EQ(LinkTarget(dir_ / "line2/PALVO.CNF"), "../palvo.cnf");
  EXPECT_EQ(ReadWholeFile(dir_ / "line2/PALVO.CNF"), "lower\n");
}

TEST_F(LineHomeTest, RepointsAStaleLinkButRefusesToReplaceAFile) {
  MakeDir(dir_ / "LINE1");
  // symlink does not check its target, so this link dangles: stat would report nothing there,
  // although the name is taken.
  ASSERT_EQ(symlink("/nonexistent/PALVO.CNF", (dir_ / "LINE1/PALVO.CNF").c_str()), 0);
  ASSERT_TRUE(PrepareLineHome(dir_.path(), 1, &error_)) << error_;
  EXPECT_EQ(LinkTarget(dir_ / "LINE1/PALVO.CNF"), "../PALVO.CNF");

  // A real file in the link's place may hold log lines found nowhere else. The call must fail,
  // name the path in its error and leave the contents as they were.
  MakeDir(dir_ / "LINE2");
  WriteFile(dir_ / "LINE2/PALVO.LOG", "lines written here\n");
  EXPECT_FALSE(PrepareLineHome(dir_.path(), 2, &error_));
  EXPECT_NE(error_.find("LINE2/PALVO.LOG"), std::string::npos) << error_;
  EXPECT_EQ(ReadWholeFile(dir_ / "LINE2/PALVO.LOG"), "lines written here\n");
}

// Unlike the log, which is created when missing, the configuration has to exist beforehand.
TEST_F(LineHomeTest, NeedsTheNodesConfiguration) {
  unlink((dir_ / "PALVO.CNF").c_str());
  EXPECT_FALSE(PrepareLineHome(dir_.path(), 1, &error_));
  EXPECT_NE(error_.find("PALVO.CNF"), std::string::npos) << error_;
}
