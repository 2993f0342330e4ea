// Start-up paths through the real program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host_files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palvo-start-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/drive/MAILER");
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN"}) fs::create_directories(root_ + "/drive/" + dir);
    fs::create_directories(root_ + "/bin");
    std::ofstream(root_ + "/bin/hslink") << "#!/bin/sh\nexit 0\n";
    chmod((root_ + "/bin/hslink").c_str(), 0755);
    hslink_dir_ = root_ + "/bin";
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteConfig(const std::string& text) {
    std::ofstream(root_ + "/drive/MAILER/PALVO.CNF", std::ios::binary) << text;
  }
  std::string Log() {
    return testkit::ReadWholeFile(root_ + "/drive/MAILER/PALVO.LOG");
  }
  bool LogExists() { return fs::exists(root_ + "/drive/MAILER/PALVO.LOG"); }

  ProcessResult Run(std::vector<std::string> args, bool with_hslink = true) {
    args.insert(args.begin(), std::string(PALVO_BIN_DIR) + "/palvo");
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + root_ + "/drive", "KVPATH=C:\\MAILER", "PALVO_COM1=none", "PALVO_COM2=none",
             "PATH=" + (with_hslink ? hslink_dir_ + ":" : std::string()) + "/usr/bin:/bin"};
    o.cwd = root_;
    o.timeout = 20;
    return RunProcess(args, o);
  }

  std::string root_;
  std::string hslink_dir_;  // the PATH entry that holds hslink
};

const char* kConfig = "1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n100/002   127.0.0.1:6001   PASS\r\n";

TEST_F(StartupTest, BannerSettingsAndUsage) {
  WriteConfig(kConfig);
  for (int run = 1; run <= 2; ++run) {
    ProcessResult r = Run({});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> lines = SplitLines(r.output);
    std::vector<std::string> expected = {
        "PALVO-002",
        "THIS IS A BETA/03 VERSION",
        "",
        " NET/NODE=100/001",
        "  HS/LINK=" + root_ + "/bin/hslink",
        "MAILDRIVE=C:",
        "",
        "[COM1] locked at [38400] using UART [ERROR]",
        "WARNING!  YOU SHOULD REALLY BE USING A 16550A UART!",
        "",
        "PALVO /H for host mode",
        "PALVO xxx/yyy for callout mode",
    };
    EXPECT_EQ(lines, expected);
    // One empty line per run and nothing else.
    EXPECT_EQ(Log(), run == 1 ? "\r\n" : "\r\n\r\n");
  }
}

TEST_F(StartupTest, APathEntryEndingInASlashGetsNoSecondOne) {
  WriteConfig(kConfig);
  hslink_dir_ = root_ + "/bin/";
  ProcessResult r = Run({});
  EXPECT_NE(r.output.find("  HS/LINK=" + root_ + "/bin/hslink\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, TransferProgramInTheCurrentDirectoryIsShownByItsDosName) {
  WriteConfig(kConfig);
  std::ofstream(root_ + "/drive/HSLINK.EXE") << "#!/bin/sh\nexit 0\n";
  chmod((root_ + "/drive/HSLINK.EXE").c_str(), 0755);
  ProcessResult r = Run({}, false);
  EXPECT_NE(r.output.find("  HS/LINK=HSLINK.EXE\n"), std::string::npos) << r.output;
}

// A DOS HSLINK.EXE needs no run bit; the first program of each kind counts,
// shown in the order found.
TEST_F(StartupTest, DosAndLinuxTransferProgramsAreFoundAndShown) {
  WriteConfig(kConfig);
  const std::string mz = std::string("MZ\x90\x00", 4) + "a DOS program";
  fs::create_directories(root_ + "/dosbin");
  struct Case {
    const char* what;
    std::string in_c;       // C:\HSLINK.EXE, "" for none
    std::string on_path;    // dosbin/HSLINK.EXE, "" for none
    bool linux_on_path;     // bin/hslink along PATH
    std::string shown;
  };
  const Case cases[] = {
      {"DOS in C:\\ alone", mz, "", false, "HSLINK.EXE (DOS, under DOSBox)"},
      {"DOS in C:\\, Linux along PATH", mz, "", true, "HSLINK.EXE (DOS, under DOSBox), " + root_ + "/bin/hslink"},
      {"Linux along PATH, then DOS", "", mz, true,
       root_ + "/bin/hslink, " + root_ + "/dosbin/HSLINK.EXE (DOS, under DOSBox)"},
      {"two DOS ones: the first counts", mz, mz, false, "HSLINK.EXE (DOS, under DOSBox)"},
  };
  for (const Case& c : cases) {
    fs::remove(root_ + "/drive/HSLINK.EXE");
    fs::remove(root_ + "/dosbin/HSLINK.EXE");
    if (!c.in_c.empty()) testkit::WriteWholeFile(root_ + "/drive/HSLINK.EXE", c.in_c);
    if (!c.on_path.empty()) testkit::WriteWholeFile(root_ + "/dosbin/HSLINK.EXE", c.on_path);
    hslink_dir_ = (c.linux_on_path ? root_ + "/bin:" : std::string()) + root_ + "/dosbin";
    ProcessResult r = Run({});
    EXPECT_NE(r.output.find("  HS/LINK=" + c.shown + "\n"), std::string::npos) << c.what << "\n" << r.output;
  }
  // Without a run bit a file of the Linux program's name is no program at all.
  fs::remove(root_ + "/drive/HSLINK.EXE");
  fs::remove(root_ + "/dosbin/HSLINK.EXE");
  testkit::WriteWholeFile(root_ + "/dosbin/hslink", "#!/bin/sh\n");
  ProcessResult r = Run({});
  EXPECT_NE(r.output.find("Unable to locate HSLINK.EXE in PATH\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, TheDosProgramsSettingsAreCheckedAndDosboxLookedFor) {
  WriteConfig(kConfig);
  testkit::WriteWholeFile(root_ + "/drive/HSLINK.EXE", "MZ");
  struct Case {
    std::string setting;
    int exit_code;
    const char* said;
  };
  const Case cases[] = {
      {"PALVO_DOS_NODES=100/002,*  100/003", 0, "PALVO /H for host mode"},
      {"PALVO_DOS_NODES=100/2", 11, "PALVO_DOS_NODES=100/2: \"100/2\" is not a node address (nnn/nnn) or *"},
      {"PALVO_DOS_STALL_LIMIT=soon", 11, "PALVO_DOS_STALL_LIMIT=soon: not a number of seconds above 0"},
      {"PALVO_DOS_END_LIMIT=0", 11, "PALVO_DOS_END_LIMIT=0: not a number of seconds above 0"},
      // DOSBox missing: said at start, and the run goes on.
      {"PALVO_DOSBOX=" + root_ + "/no-dosbox", 0, "DOSBox not found: the DOS transfer program cannot run."},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = {c.setting, "PALVO_DRIVE_C=" + root_ + "/drive", "KVPATH=C:\\MAILER", "PALVO_COM1=none",
             "PATH=/usr/bin:/bin"};
    o.cwd = root_;
    o.timeout = 20;
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo"}, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.setting << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.setting << "\n" << r.output;
  }
}

TEST_F(StartupTest, NoTransferProgramEndsWithZeroAndLeavesTheLogAlone) {
  WriteConfig(kConfig);
  ProcessResult r = Run({}, false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("Unable to locate HSLINK.EXE in PATH\n"), std::string::npos) << r.output;
  EXPECT_FALSE(LogExists());
}

TEST_F(StartupTest, MissingConfigurationIsRuntimeError2) {
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.output.find("Runtime error 002 at ReadConfiguration.\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, BadConfigurationIsRefusedBeforeThePortOpens) {
  WriteConfig("7\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n");
  ProcessResult r = Run({"/H"});
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_NE(r.output.find("PALVO.CNF line 1: the serial port must be 1 to 4, not [7]."), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("locked at"), std::string::npos);
}

TEST_F(StartupTest, ALogThatCannotBeWrittenIsTheInputOutputStop) {
  WriteConfig(kConfig);
  fs::create_symlink("/dev/full", root_ + "/drive/MAILER/PALVO.LOG");
  ProcessResult r = Run({"/H"});
  EXPECT_EQ(r.exit_code, 101) << r.output;
  EXPECT_NE(r.output.find("Runtime error 101 at LogLine.\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, BadMachineSettingIsRefused) {
  WriteConfig(kConfig);
  ProcessOptions o;
  ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo"},
                               {{"PALVO_COM1=carrier-pigeon", "PATH=" + root_ + "/bin"}, {}, root_, "", 20});
  EXPECT_EQ(r.exit_code, 11) << r.output;
}

// --help and --version need no PALVO.CNF, no drive and no line, and leave no log.
TEST_F(StartupTest, HelpAndVersionNeedNothingElse) {
  for (const char* option : {"--help", "--version"}) {
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", option},
                                 {{"PALVO_DRIVE_C=" + root_ + "/nowhere", "PALVO_COM1=carrier-pigeon"}, {}, root_, "", 20});
    EXPECT_EQ(r.exit_code, 0) << option << r.output;
    EXPECT_EQ(r.output.find("PALVO-002"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string(option) == "--help" ? "usage: palvo /H" : "palvo (PALVO) "), std::string::npos)
        << r.output;
  }
  EXPECT_FALSE(LogExists());
}

// Each DOS stop keeps its console line; one more line on standard error names
// the Linux path that was looked for and the reason.
TEST_F(StartupTest, StopsNameTheLinuxPathAndTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool config;
    std::string console;
    std::string notice;
  };
  const std::string drive = root_ + "/drive";
  const Case cases[] = {
      {"no PALVO.CNF", {}, false, "Runtime error 002 at ReadConfiguration.",
       "palvo: cannot open C:\\MAILER\\PALVO.CNF (" + drive + "/MAILER/PALVO.CNF): No such file or directory"},
      {"a KVPATH that is missing", {"KVPATH=C:\\NOHOME"}, true, "Runtime error 003 at OpenLog.",
       "palvo: cannot open C:\\NOHOME\\PALVO.LOG (" + drive + "/NOHOME/PALVO.LOG): " + drive +
           "/NOHOME: No such file or directory"},
      {"a Linux path as KVPATH", {"KVPATH=/srv/node"}, true, "Runtime error 003 at OpenLog.",
       "No such file or directory (KVPATH is a DOS path such as C:\\MAILER, not a Linux path)"},
      {"a drive directory that is missing", {"PALVO_DRIVE_C=" + root_ + "/gone"}, true,
       "Runtime error 003 at OpenLog.",
       "palvo: cannot open C:\\MAILER\\PALVO.LOG: drive C: is " + root_ + "/gone (PALVO_DRIVE_C): No such file or directory"},
  };
  for (const Case& c : cases) {
    if (c.config) WriteConfig(kConfig);
    else fs::remove(drive + "/MAILER/PALVO.CNF");
    ProcessOptions o;
    o.env = c.env;  // the first setting of a name counts
    for (std::string base : {"PALVO_DRIVE_C=" + drive, std::string("KVPATH=C:\\MAILER")})
      o.env.push_back(base);
    o.env.push_back("PALVO_COM1=none");
    o.env.push_back("PATH=" + root_ + "/bin:/usr/bin:/bin");
    o.cwd = root_;
    o.timeout = 20;
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", "/H"}, o);
    EXPECT_NE(r.output.find(c.console + "\n"), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find(c.notice), std::string::npos) << c.what << "\n" << r.output;
  }
}

// PALVO never creates a mail directory; each missing one is named at start.
TEST_F(StartupTest, MissingMailDirectoriesAreNamed) {
  WriteConfig(kConfig);
  fs::remove(root_ + "/drive/MAILWORK");
  fs::remove(root_ + "/drive/MAILIN/FILEIN");
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string drive = root_ + "/drive";
  EXPECT_NE(r.output.find("palvo: the mail directory C:\\MAILWORK (" + drive + "/MAILWORK): No such file or directory"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("palvo: the mail directory C:\\MAILIN\\FILEIN (" + drive + "/MAILIN/FILEIN)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("MAILOUT ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PALVO /H for host mode\n"), std::string::npos) << r.output;
}

// Four dials that find no destination each say NO CARRIER; the reason, with
// the phone book's path, is told once on standard error.
TEST_F(StartupTest, ADialWithoutADestinationNamesThePhoneBook) {
  WriteConfig("1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n100/002   555-0002         PASS\r\n");
  std::ofstream(root_ + "/book") << "555-0009 127.0.0.1:6001\n";
  struct Case {
    std::string book;
    std::string notice;
  };
  const Case cases[] = {
      {root_ + "/nobook", "palvo: the phone book " + root_ + "/nobook: No such file or directory\n"},
      {root_ + "/book", "palvo: 555-0002 is not in the phone book " + root_ + "/book\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + root_ + "/drive", "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + c.book,
             "PATH=" + root_ + "/bin:/usr/bin:/bin"};
    o.unset = {"PALVO_COM1"};
    o.cwd = root_;
    o.timeout = 30;
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", "100/002"}, o);
    EXPECT_NE(r.output.find("Unable to make connection to system."), std::string::npos) << r.output;
    const size_t at = r.output.find(c.notice);
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(c.notice, at + 1), std::string::npos) << "told once\n" << r.output;
  }
}
}  // namespace
