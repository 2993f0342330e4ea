// The host's mail drive full: while it receives, and with its PALVO.LOG on
// that drive too, while it files what it received. After space is freed the
// next call delivers what is left, each packet once.
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

struct FullDriveCase {
  const char* name;
  bool home_on_drive;   // the host's home (PALVO.LOG, PALVO.TMP) on the small drive
  bool fill_after;      // the drive is filled once the transfer has ended
  bool large_packet;    // the caller also sends a packet larger than the drive
  int small_packets;    // from the caller
};

void PrintTo(const FullDriveCase& c, std::ostream* os) { *os << c.name; }

// The host's mail drive: a small tmpfs, later made larger.
constexpr char kSmallDrive[] = "size=256k";
constexpr char kLargerDrive[] = "size=8m";
constexpr size_t kLargePacket = 600000;
constexpr size_t kSmallPacket = 1000;
constexpr int kHostPackets = 2;

class FullDrive : public TwoNodes, public ::testing::WithParamInterface<FullDriveCase> {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    mail_ = root_ + "/small";
    fs::create_directories(mail_);
    if (mount("tmpfs", mail_.c_str(), "tmpfs", 0, kSmallDrive) != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here (needs root): the full mail drive is not tried";
    mounted_ = true;
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN"}) fs::create_directories(mail_ + "/" + dir);
    if (GetParam().home_on_drive) {
      fs::copy(Host("MAILER"), mail_ + "/MAILER", fs::copy_options::recursive);
      fs::remove_all(Host("MAILER"));
      home_ = mail_ + "/MAILER";
    } else {
      fs::rename(Host("MAILER"), root_ + "/hosthome");
      home_ = root_ + "/hosthome";
      kvpath_ = "D:\\";
    }
    // The host's transfer program, which fills the drive once it has ended.
    Write(root_ + "/filling/hslink",
          "#!/bin/sh\n\"" + bin_ + "/hslink\" \"$@\"\nlevel=$?\nhead -c 100m /dev/zero >" + mail_ +
              "/FILLER 2>/dev/null\nexit $level\n");
    fs::permissions(root_ + "/filling/hslink", fs::perms::owner_all);
  }
  void TearDown() override {
    host_.reset();
    if (mounted_) umount2(mail_.c_str(), MNT_DETACH);
    TwoNodes::TearDown();
  }
  void StartHostOnDrive(bool filling) {
    std::vector<std::string> env = {"PALVO_DRIVE_C=" + mail_, "PALVO_DRIVE_D=" + home_};
    if (filling) env.push_back("PATH=" + root_ + "/filling:" + bin_ + ":/usr/bin:/bin");
    StartHost(1, 1, "", env);
  }
  std::string mail_;
  bool mounted_ = false;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDrive,
    ::testing::Values(FullDriveCase{"WhileItReceives", false, false, true, 3},
                      FullDriveCase{"WithItsLogWhileItReceives", true, false, true, 3},
                      FullDriveCase{"WithItsLogWhileItFiles", true, true, false, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FullDrive, AfterSpaceIsFreedTheNextCallDeliversEveryPacketOnceBothWays) {
  const FullDriveCase& c = GetParam();
  std::map<std::string, int> to_host, to_caller;  // packet contents -> count
  std::vector<std::string> caller_retired, host_retired;
  auto packet = [](const std::string& head, size_t size) { return head + Big(size - head.size()); };
  for (int n = 1; n <= c.small_packets; ++n) {
    const std::string number = std::to_string(1000 + n).substr(1);
    const std::string name = "G0" + number + "002.100";
    const std::string p = packet("caller's packet " + std::to_string(n), kSmallPacket);
    Write(Caller("MAILOUT/") + name, p);
    ++to_host[p];
    caller_retired.push_back("G1" + number + "002.100");
  }
  if (c.large_packet) {
    const std::string p = packet("caller's large packet", kLargePacket);
    Write(Caller("MAILOUT/G0900002.100"), p);
    ++to_host[p];
    caller_retired.push_back("G1900002.100");
  }
  for (int n = 1; n <= kHostPackets; ++n) {
    const std::string name = "G000" + std::to_string(n) + "001.100";
    const std::string p = packet("host's packet " + std::to_string(n), kSmallPacket);
    Write(mail_ + "/MAILOUT/" + name, p);
    ++to_caller[p];
    host_retired.push_back("G100" + std::to_string(n) + "001.100");
  }
  std::sort(caller_retired.begin(), caller_retired.end());

  // The call on the full drive: nothing half filed, nothing retired that the
  // other side has not stored.
  StartHostOnDrive(c.fill_after);
  ProcessResult first = CallHost();
  std::string host_out = WaitHost();
  EXPECT_EQ(first.exit_code, 2) << first.output;  // the host's packets came
  for (const std::string& name : List(mail_ + "/MAILIN"))
    EXPECT_EQ(to_host.count(Read(mail_ + "/MAILIN/" + name)), 1u) << name;
  for (const std::string& name : List(Caller("MAILIN")))
    EXPECT_EQ(to_caller.count(Read(Caller("MAILIN/" + name))), 1u) << name;
  // What a side has retired the other one holds, filed or still in MAILWORK.
  auto held = [](const std::string& drive) {
    std::set<std::string> contents;
    for (const char* dir : {"/MAILIN/", "/MAILWORK/"})
      for (const std::string& name : List(drive + dir)) contents.insert(Read(drive + dir + name));
    return contents;
  };
  const std::set<std::string> at_host_now = held(mail_), at_caller_now = held(Caller(""));
  for (const std::string& name : List(Caller("MAILOUT"))) {
    if (name[1] == '1') {
      EXPECT_EQ(at_host_now.count(Read(Caller("MAILOUT/" + name))), 1u) << name;
    }
  }
  for (const std::string& name : List(mail_ + "/MAILOUT")) {
    if (name[1] == '1') {
      EXPECT_EQ(at_caller_now.count(Read(mail_ + "/MAILOUT/" + name)), 1u) << name;
    }
  }
  if (c.large_packet) {
    EXPECT_TRUE(Exists(Caller("MAILOUT/G0900002.100")));
  }
  // With its home on the full drive the host's transfer log is cut short too
  // (PALVO.TMP may be empty); the record on each side settles the next call.
  if (c.large_packet && !c.home_on_drive) {
    auto hlog = LogEntries(home_ + "/PALVO.LOG");
    EXPECT_TRUE(Contains(hlog, "    DL: G0900002.100 [ABORTED]")) << Read(home_ + "/PALVO.LOG") << host_out;
  }
  if (c.fill_after) {
    EXPECT_NE(host_out.find("Runtime error 101 at LogLine."), std::string::npos) << host_out;
    EXPECT_EQ(HostErrorlevel(host_out), 101) << host_out;
  }

  // Space freed; the next call, with a new packet of the host's, so that it
  // has mail to deliver however far the first one got with its filing
  // (where the full drive stops the log depends on the lengths of its lines).
  fs::remove(mail_ + "/FILLER");
  ASSERT_EQ(mount("tmpfs", mail_.c_str(), "tmpfs", MS_REMOUNT, kLargerDrive), 0);
  {
    const std::string p = packet("host's packet after the space was freed", kSmallPacket);
    Write(mail_ + "/MAILOUT/G0009001.100", p);
    ++to_caller[p];
    host_retired.push_back("G1009001.100");
  }
  StartHostOnDrive(false);
  ProcessResult second = CallHost();
  host_out = WaitHost();
  EXPECT_EQ(second.exit_code, 2) << second.output;  // the host's new packet came

  std::map<std::string, int> at_host, at_caller;
  for (const std::string& name : List(mail_ + "/MAILIN")) ++at_host[Read(mail_ + "/MAILIN/" + name)];
  for (const std::string& name : List(Caller("MAILIN"))) ++at_caller[Read(Caller("MAILIN/" + name))];
  EXPECT_EQ(at_host.size(), to_host.size());
  for (const auto& [content, count] : to_host) EXPECT_EQ(at_host[content], count) << content.substr(0, 24);
  EXPECT_EQ(at_caller, to_caller);
  EXPECT_EQ(List(Caller("MAILOUT")), caller_retired);
  EXPECT_EQ(List(mail_ + "/MAILOUT"), host_retired);
  EXPECT_EQ(Leftovers(mail_ + "/MAILWORK"), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(Caller("MAILWORK")), std::vector<std::string>{});
  for (const std::string& name : ListState(mail_ + "/MAILWORK")) EXPECT_NE(name.rfind(hslink::kPartialPrefix, 0), 0u) << name;
  EXPECT_TRUE(Contains(LogEntries(home_ + "/PALVO.LOG"), "END SESSION")) << Read(home_ + "/PALVO.LOG");
}

}  // namespace
