// The host's mail drive fills up while it receives.
#include <sys/mount.h>

#include <filesystem>

#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

class FullDisk : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    mail_ = root_ + "/small";
    fs::create_directories(mail_);
    // A 256 KiB drive for the host's mail; its home stays on drive D.
    if (mount("tmpfs", mail_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    mounted_ = true;
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN"}) fs::create_directories(mail_ + "/" + dir);
    fs::rename(Host("MAILER"), root_ + "/hosthome");
    home_ = root_ + "/hosthome";
    kvpath_ = "D:\\";
  }
  void TearDown() override {
    host_.reset();
    if (mounted_) umount2(mail_.c_str(), MNT_DETACH);
    TwoNodes::TearDown();
  }
  std::string mail_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AFileThatDoesNotFitIsAbortedAndNothingHalfIsFiled) {
  std::string big(600000, 'x'), small(3000, 's');
  Write(Caller("MAILOUT/G0001002.100"), big);
  Write(Caller("MAILOUT/G0002002.100"), small);
  StartHost(1, 1, "", {"PALVO_DRIVE_C=" + mail_, "PALVO_DRIVE_D=" + home_});
  ProcessResult caller = CallHost();
  std::string host_out = WaitHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  // The big packet did not go: it waits as generation 0 for the next call.
  EXPECT_TRUE(Exists(Caller("MAILOUT/G0001002.100")));
  auto hlog = LogEntries(home_ + "/PALVO.LOG");
  EXPECT_TRUE(Contains(hlog, "    DL: G0001002.100 [ABORTED]") || Contains(hlog, "    DL: G0001002.100 [NO CARRIER]"))
      << Read(home_ + "/PALVO.LOG") << host_out;
  // Nothing half: MAILIN holds only complete packets, MAILWORK no leftovers under a final name.
  for (const std::string& name : List(mail_ + "/MAILIN")) EXPECT_EQ(Read(mail_ + "/MAILIN/" + name), small) << name;
  for (const std::string& name : List(mail_ + "/MAILWORK")) EXPECT_NE(name, "G0001002.100");
  int level = HostErrorlevel(host_out);
  EXPECT_TRUE(level == 0 || level == 2) << host_out;
  EXPECT_EQ(level == 2, Exists(mail_ + "/MAILIN/G0002002.100"));
}

}  // namespace
