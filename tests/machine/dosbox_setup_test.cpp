// What PALVO gives DOSBox, how it tells a DOS program from a Linux one, and
// the DOS program's own receive directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_files.h"
#include "machine/dos/dos.h"
#include "machine/dosbox/dosbox.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using machine::dosbox::RunSetup;

// Cuts the batch at each CR LF and drops the pair, so the tests can index whole lines from 0.
std::vector<std::string> BatchLines(const RunSetup& setup) {
  std::vector<std::string> lines;
  const std::string text = machine::dosbox::RunBatch(setup);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // Without this break npos + 2 would wrap round to 1 and the loop would never end.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(DosboxSetup, TheBatchSetsTheModemUpRunsTheProgramAndLearnsItsErrorlevel) {
  RunSetup s;
  s.own = 'X';
  s.com = 2;
  s.program = "C:\\HSLINK.EXE";
  s.tail = "-p2  -uY:\\ -s4096 -o -lfC:\\MAILER\\PALVO.TMP";
  const std::vector<std::string> lines = BatchLines(s);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[1], "COPY X:\\MODEM.TXT COM2 >NUL");
  EXPECT_EQ(lines[2], "COPY COM2 NUL >NUL");
  EXPECT_EQ(lines[3], "COPY X:\\DIAL.TXT COM2 >NUL");
  // The tail goes in unchanged, its double space included.
  EXPECT_EQ(lines[6], "C:\\HSLINK.EXE -p2  -uY:\\ -s4096 -o -lfC:\\MAILER\\PALVO.TMP");
  // IF ERRORLEVEL n holds for every code of n or more. Code 0 passes none of the tests from 1 to
  // 255, so RC has to start at 0; code 3 passes 1, 2 and 3 and leaves RC=3.
  EXPECT_EQ(lines[7], "SET RC=0");
  // Low to high: the last SET that runs is the errorlevel itself.
  EXPECT_EQ(lines[8], "IF ERRORLEVEL 1 SET RC=1");
  // The test for n stands at index 7 + n, so 255 of them fill 8 to 262 and the ECHO follows at
  // 263.
  EXPECT_EQ(lines[8 + 254], "IF ERRORLEVEL 255 SET RC=255");
  EXPECT_EQ(lines[8 + 255], "ECHO %RC%>X:\\RC.TXT");
  // The wait before the end reads the dummy port, never the program's.
  EXPECT_EQ(lines[8 + 256], "COPY COM1 NUL >NUL");
  EXPECT_EQ(lines.back(), "EXIT");
  // The modem's commands end in CR alone.
  EXPECT_EQ(machine::dosbox::ModemSetup().find('\n'), std::string::npos);
  EXPECT_EQ(machine::dosbox::ModemDial(40001), "ATDT127.0.0.1:40001\r");
}

// With com = 1 the modem is serial1 and the dummy serial2; in the batch above, with com = 2, the
// dummy is COM1.
TEST(DosboxSetup, TheConfigurationHasOnlyTheProgramsPortAndTheDrives) {
  RunSetup s;
  s.com = 1;
  s.own = 'X';
  s.mounts = {{'C', "/srv/node one"}, {'X', "/tmp/run"}};
  const std::string conf = machine::dosbox::DosboxConfig(s);
  // Each text carries its newline, so a match also proves that nothing follows on that line. The
  // quotes keep the space in "/srv/node one" inside one argument.
  for (const char* line : {"serial1=modem listenport:0\n", "serial2=dummy\n", "serial3=disabled\n",
                           "serial4=disabled\n", "nosound=true\n", "MOUNT C \"/srv/node one\" >NUL\n",
                           "MOUNT X \"/tmp/run\" >NUL\n", "X:\\RUN.BAT\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
  // RUN.BAT lies on X:, so it can be started only after X: is mounted.
  EXPECT_LT(conf.find("MOUNT X"), conf.find("X:\\RUN.BAT"));
}

// An empty result means the path can be mounted. It has to fit between quotes on one MOUNT line: a
// quote would end it early and a newline would cut the line in two, while a space does no harm.
TEST(DosboxSetup, PathsDosboxCannotCarryAreRefused) {
  EXPECT_EQ(machine::dosbox::MountProblem("/srv/node one/MAILER"), "");
  EXPECT_NE(machine::dosbox::MountProblem("/srv/\"x\""), "");
  EXPECT_NE(machine::dosbox::MountProblem("/srv/100%"), "");
  EXPECT_NE(machine::dosbox::MountProblem("/srv/a\nb"), "");
}

class DosboxFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.ok()); }
  std::string Put(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string path = root_ + "/" + name;
    testkit::WriteWholeFile(path, content);
    // Setting the mode after the write keeps the umask from changing it.
    chmod(path.c_str(), mode);
    return path;
  }
  // Must stay above root_, which is initialised from it: members are built in the order they are
  // declared.
  testkit::TempDir temp_{"dosbox-test"};
  std::string root_ = temp_.path();
};

// Contents with a zero byte are built with an explicit length, because a plain literal would end
// at that byte.
TEST_F(DosboxFiles, ADosProgramIsAnMzFileOrAComOrExeThatLinuxCannotRun) {
  struct Case {
    const char* name;
    std::string content;
    bool dos;
  };
  const Case cases[] = {
      {"HSLINK.EXE", std::string("MZ\x90\x00", 4) + "rest", true},
      {"hslink", std::string("MZ\x90\x00", 4), true},  // the header counts, not the name
      {"hslink.exe", "ZM", true},
      {"HSLINK.COM", "\xB8\x00\x4C\xCD\x21", true},       // a .COM file has no header
      {"HSLINK.EXE", "\x7F" "ELF\x02\x01\x01", false},    // a Linux program of that name
      {"HSLINK.EXE", "#!/bin/sh\nexit 0\n", false},
      {"hslink", "#!/bin/sh\nexit 0\n", false},
      {"hslink", "", false},
  };
  for (const Case& c : cases) {
    const std::string path = Put(c.name, c.content);
    EXPECT_EQ(machine::dosbox::IsDosProgram(path), c.dos) << c.name << " " << c.content;
    // Several cases share a name, so each file goes before the next is written.
    fs::remove(path);
  }
  EXPECT_FALSE(machine::dosbox::IsDosProgram(root_ + "/missing.exe"));
}

TEST_F(DosboxFiles, TheReceiveAreaIsTheNodesOwnAndHandsFilesOverUnderFreeNames) {
  fs::create_directories(root_ + "/MAILWORK");
  setenv("PALVO_DRIVE_C", root_.c_str(), 1);
  machine::dos::ResetDriveMap();
  std::string problem;
  {
    // The area lives only to the end of this block, which lets the same node's directory be opened
    // again below.
    machine::dosbox::ReceiveArea area;
    ASSERT_TRUE(area.Open("C:\\MAILWORK", "100/002", &problem)) << problem;
    EXPECT_EQ(area.Host(), root_ + "/MAILWORK/.palvo/.palvo-dos-100-002");
    // One run at a time holds it.
    machine::dosbox::ReceiveArea second;
    EXPECT_FALSE(second.Open("C:\\MAILWORK", "100/002", &problem));
    EXPECT_NE(problem.find("in use"), std::string::npos) << problem;

    testkit::WriteWholeFile(area.Host() + "/G0001002.100", "first");
    testkit::WriteWholeFile(area.Host() + "/G0001002.101", "second");
    testkit::WriteWholeFile(area.Host() + "/news.txt", "news");
    testkit::WriteWholeFile(root_ + "/MAILWORK/g0001002.101", "another line's");
    testkit::WriteWholeFile(root_ + "/MAILWORK/NEWS.TXT", "another line's news");
    std::vector<std::string> told;
    // Records the name a file ends up with; GONE.TXT, which is not in the area, must give an empty
    // result and no call.
    auto tell = [&](const std::string& name) { told.push_back(name); };
    // A free name is kept. For the next file g0001002.101 is in the way, so 001 after "G0" becomes
    // 002 and the result is G0002002.101.
    EXPECT_EQ(area.HandOver("G0001002.100", tell), "G0001002.100");
    // Taken in MAILWORK, in whatever case: a packet counts up, another file gets "~k".
    EXPECT_EQ(area.HandOver("G0001002.101", tell), "G0002002.101");
    // The file was written as news.txt, so the area is searched without regard to case too.
    EXPECT_EQ(area.HandOver("NEWS.TXT", tell), "NEWS~1.TXT");
    EXPECT_EQ(area.HandOver("GONE.TXT", tell), "");
    EXPECT_EQ(told, (std::vector<std::string>{"G0001002.100", "G0002002.101", "NEWS~1.TXT"}));
    EXPECT_EQ(testkit::ReadWholeFile(root_ + "/MAILWORK/G0002002.101"), "second");
    EXPECT_EQ(testkit::ReadWholeFile(root_ + "/MAILWORK/g0001002.101"), "another line's");
    EXPECT_EQ(testkit::ReadWholeFile(root_ + "/MAILWORK/NEWS~1.TXT"), "news");
    EXPECT_TRUE(fs::is_empty(area.Host()));

    // What the program kept of a file cut off stays; a week later it goes.
    testkit::WriteWholeFile(area.Host() + "/OLD.PKT", "old part");
    testkit::WriteWholeFile(area.Host() + "/NEW.PKT", "new part");
    // Eight days is one past the limit. Both the access and the modification time are set back,
    // while NEW.PKT keeps the time it was written.
    utimbuf week_ago{time(nullptr) - 8 * 24 * 3600, time(nullptr) - 8 * 24 * 3600};
    utime((area.Host() + "/OLD.PKT").c_str(), &week_ago);
  }
  machine::dosbox::ReceiveArea again;
  ASSERT_TRUE(again.Open("C:\\MAILWORK", "100/002", &problem)) << problem;
  EXPECT_FALSE(fs::exists(again.Host() + "/OLD.PKT"));
  EXPECT_TRUE(fs::exists(again.Host() + "/NEW.PKT"));
  // Another node's area is another directory.
  machine::dosbox::ReceiveArea other;
  // Opened while the first node's area is still held, so the hold is for one node and not for all
  // of MAILWORK.
  ASSERT_TRUE(other.Open("C:\\MAILWORK", "100/003", &problem)) << problem;
  EXPECT_NE(other.Host(), again.Host());
  // Later tests in this process must not find C: on a temporary directory that is gone.
  unsetenv("PALVO_DRIVE_C");
  machine::dos::ResetDriveMap();
}

}  // namespace
