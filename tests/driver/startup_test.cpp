// Start-up paths through the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_files.h"
#include "palvo_cnf.h"
#include "support/process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    fs::create_directories(root_ + "/drive/MAILER");
    // The mail directories have to be made here, because palvo does not create them and names each
    // one it misses in its output.
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN"}) fs::create_directories(root_ + "/drive/" + dir);
    fs::create_directories(root_ + "/bin");
    std::ofstream(root_ + "/bin/hslink") << "#!/bin/sh\nexit 0\n";
    // The run bit matters: a Linux transfer program without it is not counted as a program.
    chmod((root_ + "/bin/hslink").c_str(), 0755);
    hslink_dir_ = root_ + "/bin";
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // run can read it. Binary mode writes the line ends exactly as given.
  void WriteConfig(const std::string& text) {
    std::ofstream(root_ + "/drive/MAILER/PALVO.CNF", std::ios::binary) << text;
  }
  std::string Log() {
    return testkit::ReadWholeFile(root_ + "/drive/MAILER/PALVO.LOG");
  }
  bool LogExists() { return fs::exists(root_ + "/drive/MAILER/PALVO.LOG"); }

  // Starts palvo with the fixture's drive and both serial ports set to none. The hslink_dir_ text
  // goes in front of PATH as it stands, so a test may change it first, even to several entries
  // joined by colons. With with_hslink false, only /usr/bin and /bin are searched.
  ProcessResult Run(std::vector<std::string> args, bool with_hslink = true) {
    args.insert(args.begin(), std::string(PALVO_BIN_DIR) + "/palvo");
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + root_ + "/drive", "KVPATH=C:\\MAILER", "PALVO_COM1=none", "PALVO_COM2=none",
             "PATH=" + (with_hslink ? hslink_dir_ + ":" : std::string()) + "/usr/bin:/bin"};
    o.cwd = root_;
    o.timeout = 20;
    return RunProcess(args, o);
  }

  // temp_ has to be declared before root_, since members are initialised in order of declaration
  // and root_ takes its path from temp_.
  testkit::TempDir temp_{"start"};
  std::string root_ = temp_.path();
  std::string hslink_dir_;  // the PATH entry that holds hslink
};

// Only the own address and one node are given here; the port, speed and mail drive that the banner
// test expects come from the defaults of PalvoCnf.
const std::string kConfig = testkit::PalvoCnf({.own = "100/001", .nodes = {{"100/002", "127.0.0.1:6001", "PASS"}}});

TEST_F(StartupTest, BannerSettingsAndUsage) {
  WriteConfig(kConfig);
  // The second run shows that the log is appended to and not rewritten: it holds one line end
  // after the first run and two after the second.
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
  // Joining the entry and the name with a slash regardless would show "/bin//hslink".
  hslink_dir_ = root_ + "/bin/";
  ProcessResult r = Run({});
  EXPECT_NE(r.output.find("  HS/LINK=" + root_ + "/bin/hslink\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, TransferProgramInTheCurrentDirectoryIsShownByItsDosName) {
  WriteConfig(kConfig);
  // The child's Linux directory is root_, yet the program lies in drive/. The current directory
  // meant here is therefore the one on the emulated C:, and the name is shown without a path.
  std::ofstream(root_ + "/drive/HSLINK.EXE") << "#!/bin/sh\nexit 0\n";
  chmod((root_ + "/drive/HSLINK.EXE").c_str(), 0755);
  ProcessResult r = Run({}, false);
  EXPECT_NE(r.output.find("  HS/LINK=HSLINK.EXE\n"), std::string::npos) << r.output;
}

// A DOS HSLINK.EXE needs no run bit; the first program of each kind counts,
// shown in the order found.
TEST_F(StartupTest, DosAndLinuxTransferProgramsAreFoundAndShown) {
  WriteConfig(kConfig);
  // The length of 4 is given because the literal contains a zero byte, where a plain conversion to
  // std::string would stop.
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
    // The cases share one tree, so programs left by the case before are taken away first.
    // fs::remove only returns false when there is nothing to remove.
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
  // hslink_dir_ still names only dosbin/ from the last case, so the runnable stub in bin/ cannot
  // be found in its place.
  testkit::WriteWholeFile(root_ + "/dosbin/hslink", "#!/bin/sh\n");
  ProcessResult r = Run({});
  EXPECT_NE(r.output.find("Unable to locate HSLINK.EXE in PATH\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, TheDosProgramsSettingsAreCheckedAndDosboxLookedFor) {
  WriteConfig(kConfig);
  // The two letters MZ are enough for the file to count as a DOS program. PATH below leaves out
  // bin/, so it is the only transfer program and the search for DOSBox matters.
  testkit::WriteWholeFile(root_ + "/drive/HSLINK.EXE", "MZ");
  struct Case {
    std::string setting;
    int exit_code;
    const char* said;
  };
  // A refused setting ends the run with code 11 and a message quoting the setting. The first case
  // shows that a node list may be divided by commas or spaces and may contain *. Zero is refused
  // as a limit, just as a word is.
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
  // The run has to end before the log is created, so not even the empty line of a normal start is
  // written.
  EXPECT_FALSE(LogExists());
}

TEST_F(StartupTest, MissingConfigurationIsRuntimeError2) {
  // SetUp makes the MAILER directory but no PALVO.CNF, so the file is missing and not its path.
  // The exit code equals the runtime error number.
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.output.find("Runtime error 002 at ReadConfiguration.\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, BadConfigurationIsRefusedBeforeThePortOpens) {
  WriteConfig(testkit::PalvoCnf({.port = 7, .own = "100/001", .nodes = {}}));
  ProcessResult r = Run({"/H"});
  // A refused configuration ends with 10, which tells it apart from the 11 of a refused machine
  // setting.
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_NE(r.output.find("PALVO.CNF line 1: the serial port must be 1 to 4, not [7]."), std::string::npos)
      << r.output;
  // The banner line about the locked port would show that the start had gone on past the check.
  EXPECT_EQ(r.output.find("locked at"), std::string::npos);
}

TEST_F(StartupTest, ALogThatCannotBeWrittenIsTheInputOutputStop) {
  WriteConfig(kConfig);
  // /dev/full can be opened, but writes to it fail for lack of space. The stop therefore comes at
  // LogLine and not at OpenLog.
  fs::create_symlink("/dev/full", root_ + "/drive/MAILER/PALVO.LOG");
  ProcessResult r = Run({"/H"});
  EXPECT_EQ(r.exit_code, 101) << r.output;
  EXPECT_NE(r.output.find("Runtime error 101 at LogLine.\n"), std::string::npos) << r.output;
}

TEST_F(StartupTest, BadMachineSettingIsRefused) {
  WriteConfig(kConfig);
  ProcessOptions o;
  // Run() is not used here, because it puts PALVO_COM1=none into the environment itself.
  ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo"},
                               {{"PALVO_COM1=carrier-pigeon", "PATH=" + root_ + "/bin"}, {}, root_, "", 20});
  EXPECT_EQ(r.exit_code, 11) << r.output;
}

// --help and --version need no PALVO.CNF, no drive and no line, and leave no log.
TEST_F(StartupTest, HelpAndVersionNeedNothingElse) {
  // The drive does not exist and the port setting is one that otherwise ends the run with 11. An
  // exit code of 0 thus shows that the option is answered before either is looked at.
  for (const char* option : {"--help", "--version"}) {
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", option},
                                 {{"PALVO_DRIVE_C=" + root_ + "/nowhere", "PALVO_COM1=carrier-pigeon"}, {}, root_, "", 20});
    EXPECT_EQ(r.exit_code, 0) << option << r.output;
    // The absent banner shows that the normal start was not entered.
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
  // Error 2 stands for a file missing from a directory that exists, error 3 for a missing
  // directory. With C:\NOHOME neither the log nor PALVO.CNF can be found, and the stop names
  // OpenLog: the log is opened before the configuration is read.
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
    // The file is written or removed for each case, since the cases share one drive directory.
    if (c.config) WriteConfig(kConfig);
    else fs::remove(drive + "/MAILER/PALVO.CNF");
    ProcessOptions o;
    o.env = c.env;  // the first setting of a name counts
    // These defaults follow the case's own settings, so KVPATH=C:\NOHOME wins over
    // KVPATH=C:\MAILER, while a case without settings gets both defaults.
    for (std::string base : {"PALVO_DRIVE_C=" + drive, std::string("KVPATH=C:\\MAILER")})
      o.env.push_back(base);
    o.env.push_back("PALVO_COM1=none");
    o.env.push_back("PATH=" + root_ + "/bin:/usr/bin:/bin");
    o.cwd = root_;
    o.timeout = 20;
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", "/H"}, o);
    EXPECT_NE(r.output.find(c.console + "\n"), std::string::npos) << c.what << "\n" << r.output;
    // errors_apart is left alone here, and r.output holds standard error together with the
    // console, so both texts are looked for in it.
    EXPECT_NE(r.output.find(c.notice), std::string::npos) << c.what << "\n" << r.output;
  }
}

// PALVO never creates a mail directory; each missing one is named at start.
TEST_F(StartupTest, MissingMailDirectoriesAreNamed) {
  WriteConfig(kConfig);
  // fs::remove deletes a directory only when it is empty, which both of these are. MAILIN itself
  // stays, so the notice has to name FILEIN below it.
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
  // MAILOUT still exists, so no notice may name it. The bracket matches the form of the notices,
  // where the Linux path follows the DOS one.
  EXPECT_EQ(r.output.find("MAILOUT ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PALVO /H for host mode\n"), std::string::npos) << r.output;
}

// Four dials that find no destination each say NO CARRIER; the reason, with
// the phone book's path, is told once on standard error.
TEST_F(StartupTest, ADialWithoutADestinationNamesThePhoneBook) {
  WriteConfig(testkit::PalvoCnf({.own = "100/001", .nodes = {{"100/002", "555-0002", "PASS"}}}));
  // The book exists but lists another number, so the second case reaches the lookup and fails
  // there, while the first case fails on opening the file.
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
    // A PALVO_COM1 inherited from the caller's environment would replace the virtual modem, which
    // is on COM1 when the variable is not set.
    o.unset = {"PALVO_COM1"};
    o.cwd = root_;
    o.timeout = 30;
    ProcessResult r = RunProcess({std::string(PALVO_BIN_DIR) + "/palvo", "100/002"}, o);
    EXPECT_NE(r.output.find("Unable to make connection to system."), std::string::npos) << r.output;
    const size_t at = r.output.find(c.notice);
    EXPECT_NE(at, std::string::npos) << r.output;
    // The second search starts one character after the first hit, so a repeated notice would be
    // found. With no first hit, at + 1 wraps to 0 and the whole output is searched again.
    EXPECT_EQ(r.output.find(c.notice, at + 1), std::string::npos) << "told once\n" << r.output;
  }
}

// Answers that used to mislead: each keeps its DOS console line and exit
// code, and standard error says the cause and what to do. The virtual modem
// is on COM1; 100/002's number is a port that refuses calls.
TEST_F(StartupTest, EachAnswerNamesItsCauseAndTheFix) {
  // A bound socket that does not listen: a connect to its port is refused.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads back which one. The number
  // is in network order, hence ntohs below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  WriteConfig(testkit::PalvoCnf({.own = "100/001", .nodes = {{"100/002", "555-0002", "PASS"}}}));
  std::ofstream(root_ + "/book") << "555-0002 " << refused << "\n";
  const std::string drive = root_ + "/drive";
  // Root passes every permission: as root, palvo runs as nobody on files of its own.
  const int kNobody = 65534;
  if (geteuid() == 0) {
    // The iterator leaves out the directory it starts from, so root_ is handed over separately.
    // This has to come after PALVO.CNF and the phone book are written, or they would still belong
    // to root.
    for (auto& e : fs::recursive_directory_iterator(root_)) ASSERT_EQ(chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(root_.c_str(), kNobody, kNobody), 0);
  }

  struct Case {
    const char* what;
    std::vector<std::string> args;
    mode_t mailout_mode;
    int exit_code;
    std::string console;               // the last console line, as DOS had it ("" for none at all)
    std::string log;                   // the log's last entry, unstamped; "-" when there is no log
    std::vector<std::string> notices;  // on standard error
  };
  const std::string not_address = " is not a node address: give the address of a node in PALVO.CNF, nnn/nnn "
                                  "(palvo 100/002), or /H to answer a call; see palvo --help";
  // The console shows the argument in capitals, while the notice quotes it as typed: "-h" appears
  // as [-H] on the one and as "-h" in the other. An empty log field means that the last entry is
  // the blank line written at start. "100/0029" is cut to its first seven characters, which gives
  // 100/002.
  const Case cases[] = {
      {"no slash", {"100002"}, 0755, 0, "Host node [100002] not found in config file.", "", {"\"100002\"" + not_address}},
      {"a Linux option", {"-h"}, 0755, 0, "Host node [-H] not found in config file.", "", {"\"-h\"" + not_address}},
      {"another switch", {"/X"}, 0755, 0, "Host node [/X] not found in config file.", "", {"\"/X\"" + not_address}},
      {"letters", {"abc/def"}, 0755, 0, "Host node [ABC/DEF] not found in config file.", "", {"\"abc/def\"" + not_address}},
      {"an address not configured", {"300/003"}, 0755, 0, "Host node [300/003] not found in config file.", "",
       {"300/003 is not a node of C:\\MAILER\\PALVO.CNF (" + drive +
        "/MAILER/PALVO.CNF): add a node line for it there to call it (see palvo.cnf(5))"}},
      // Eleven refused dials: BUSY each time.
      {"nothing listens at the address, given with a digit too many", {"100/0029"}, 0755, 0,
       "Unable to make connection to system.", "100/002 UNREACHABLE [B=011 T=000]",
       {"\"100/0029\" is longer than a node address (nnn/nnn): 100/002 is called",
        refused + ": Connection refused: no palvo-answer listens on that port, or it has stopped answering (the "
                  "modem says BUSY); check the other node's answering side, or the address in the phone book"}},
      {"host mode without a call", {"/H"}, 0755, 0, "Remote has dropped carrier.", "HUMAN CALLER",
       {"no call is connected on COM1 (PALVO_COM1 not set): palvo /H answers a call that is already up, as "
        "palvo-answer hands one over (PALVO_COM1=fd:3); to call a node, run palvo nnn/nnn"}},
  };
  for (const Case& c : cases) {
    // The log grows from run to run, so it is removed to make sure that the last entry belongs to
    // this case.
    fs::remove(drive + "/MAILER/PALVO.LOG");
    ASSERT_EQ(chmod((drive + "/MAILOUT").c_str(), c.mailout_mode), 0);
    std::vector<std::string> argv = {std::string(PALVO_BIN_DIR) + "/palvo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + drive, "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + root_ + "/book",
             "PATH=" + hslink_dir_ + ":/usr/bin:/bin"};
    o.unset = {"PALVO_COM1"};
    o.cwd = root_;
    o.timeout = 40;
    // With the two streams apart, the last line of r.output is the last console line and cannot be
    // a notice.
    o.errors_apart = true;
    o.uid = kNobody;
    ProcessResult r = RunProcess(argv, o);
    chmod((drive + "/MAILOUT").c_str(), 0755);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.output << r.errors;
    const std::vector<std::string> console = SplitLines(r.output);
    EXPECT_EQ(console.empty() ? "" : console.back(), c.console) << c.what << "\n" << r.output;
    EXPECT_EQ(r.output.find("Another session"), std::string::npos) << c.what << "\n" << r.output;
    if (c.log == "-") {
      EXPECT_FALSE(LogExists()) << c.what;
    } else {
      const std::vector<std::string> log = SplitLines(Log());
      // An empty or absent log gives "-", which no case reaching this branch expects. A run that
      // wrote nothing therefore fails and does not pass for the blank entry "".
      EXPECT_EQ(log.empty() ? "-" : WithoutStamp(log.back()), c.log) << c.what << "\n" << Log();
    }
    // The prefix and the line end are part of the search, so each notice has to match its line to
    // the very end. The order of the notices is not checked.
    for (const std::string& notice : c.notices)
      EXPECT_NE(r.errors.find("palvo: " + notice + "\n"), std::string::npos)
          << c.what << "\nwanted: " << notice << "\ngot:\n" << r.errors;
  }
  // The socket stays open until the last case is done, because it keeps the port taken and so
  // refusing calls.
  close(bound);
}
}  // namespace
