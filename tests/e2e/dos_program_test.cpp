// Nodes whose neighbours still run the DOS transfer program: PALVO runs a DOS
// HSLINK.EXE (the tests' own, tests/dos/standin.asm) under real DOSBox on the
// call's line, through the virtual modem and palvo-answer.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "proxy_line.h"
#include "palvo_cnf.h"
#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

// Two programs that can play HSLINK.EXE: the first moves files and ends by itself, the second is
// used where a transfer must never finish. SetUp looks for both, so the tests run only when both
// have been built.
const std::string kStandIn = std::string(PALVO_DOS_DIR) + "/standin.exe";
const std::string kHang = std::string(PALVO_DOS_DIR) + "/hang.com";

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
// Whether `piece` comes after the last mention of `after` in `text`.
bool Has(const std::string& text, const std::string& piece, const std::string& after) {
  // The last mention is the anchor because one log can hold several calls. When the mention is not
  // there yet the answer is false, so a loop polling a log keeps waiting instead of accepting an
  // older call's entry.
  const size_t at = text.rfind(after);
  return at != std::string::npos && text.find(piece, at) != std::string::npos;
}

// The same size and seed always give the same bytes, so a test can rebuild what it expects instead
// of keeping it. The i / 241 term keeps the pattern from repeating every 256 bytes: with seed 'a'
// (97), byte 0 is 97 but byte 256 is 97 + 3328 + 1, which is 98 once cut to a char. A block lost
// or stored at the wrong place therefore shows up in the comparison.
std::string Data(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 241);
  return s;
}

class DosProgram : public TwoNodes {
 protected:
  // The base class goes first, since the tests build on its two nodes. A skip raised in SetUp
  // keeps the test body from running at all, so no test needs a check of its own.
  void SetUp() override {
    TwoNodes::SetUp();
    if (access("/usr/bin/dosbox", X_OK) != 0 || !fs::exists(kStandIn) || !fs::exists(kHang))
      GTEST_SKIP() << "needs DOSBox and the DOS programs built with NASM (Debian's dosbox and nasm; make test "
                      "installs them)";
  }
  // A DOS program in the node's C:\ as HSLINK.EXE: found before the Linux
  // one, which stays along PATH.
  void InstallDosProgram(const std::string& node_dir, const std::string& program = kStandIn) {
    // Overwriting lets a test put another program in a node that already has one.
    fs::copy_file(program, node_dir + "/HSLINK.EXE", fs::copy_options::overwrite_existing);
  }
  // The caller's log entries and its MAILWORK's files under 8.3 names.
  static std::vector<std::string> EightThree(const std::string& dir) {
    // The only filter is the leading dot, which leaves out the state directory .palvo; the length
    // of a name is not checked. An empty result thus means that no ordinary file is left, while
    // partial files or records under .palvo may still exist.
    std::vector<std::string> names;
    for (const std::string& name : List(dir))
      if (name[0] != '.') names.push_back(name);
    return names;
  }
};

// The full exchange in one call: two packets and a file request go out, one packet and the
// requested file come back. Everything the other tests expect to be missing after a failure is
// shown here to happen when both programs run to their end.
TEST_F(DosProgram, BothEndsRunItUnderDosboxAndMailAndARequestedFileMove) {
  InstallDosProgram(Caller(""));
  InstallDosProgram(Host(""));
  // Each side decides for itself which program it runs, so the setting is given twice: here for
  // the caller and in StartHost for the host.
  caller_env_ = {"PALVO_DOS_NODES=*"};
  Write(Caller("MAILOUT/G0001002.100"), Data(30000, 'a'));
  Write(Caller("MAILOUT/B0002002.100"), Data(4000, 'b'));
  Write(Caller("MAILOUT/R0001002.100"), "NEWS.TXT\r\n");
  Write(Host("MAILOUT/G0005001.100"), Data(12000, 'c'));
  Write(Host("MAILOUT/FILEOUT/NEWS.TXT"), Data(5000, 'n'));
  StartHost(1, 1, "", {"PALVO_DOS_NODES=*"});

  ProcessResult caller = CallHost();
  // Here 2 goes with a packet received; the tests in which the caller only sends packets expect 0
  // from it.
  EXPECT_EQ(caller.exit_code, 2) << caller.output;
  EXPECT_TRUE(Has(caller.output, "  HS/LINK=HSLINK.EXE (DOS, under DOSBox), " + bin_ + "/hslink")) << caller.output;
  EXPECT_TRUE(Has(caller.output, "Running DOS HSLINK.EXE under DOSBox.")) << caller.output;
  EXPECT_TRUE(Has(caller.output, "DOS transfer program ended with errorlevel 0.")) << caller.output;
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out), 2) << host_out;

  EXPECT_EQ(List(Host("MAILIN")), (std::vector<std::string>{"B0002002.100", "G0001002.100"}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 30000 bytes of binary data.
  EXPECT_TRUE(Read(Host("MAILIN/G0001002.100")) == Data(30000, 'a'));
  EXPECT_TRUE(Read(Host("MAILIN/B0002002.100")) == Data(4000, 'b'));
  EXPECT_EQ(List(Caller("MAILIN")), (std::vector<std::string>{"G0005001.100"}));
  EXPECT_TRUE(Read(Caller("MAILIN/G0005001.100")) == Data(12000, 'c'));
  EXPECT_TRUE(Read(Caller("MAILIN/FILEIN/NEWS.TXT")) == Data(5000, 'n'));
  // Sent packets stay in MAILOUT with the second character turned from 0 to 1. The request list
  // R0001002.100 is missing from the expected names because it is deleted once it has been served.
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"B1002002.100", "G1001002.100"}));
  EXPECT_EQ(List(Host("MAILOUT")), (std::vector<std::string>{"G1005001.100"}));
  // A requested file is copied, not moved: it must still be there for the next node that asks.
  EXPECT_EQ(List(Host("MAILOUT/FILEOUT")), (std::vector<std::string>{"NEWS.TXT"}));
  EXPECT_TRUE(EightThree(Caller("MAILWORK")).empty());
  EXPECT_TRUE(EightThree(Host("MAILWORK")).empty());
  // The DOS program's own directories hold nothing left over.
  EXPECT_TRUE(fs::is_empty(Caller("MAILWORK/.palvo/.palvo-dos-100-002")));
  // The directory carries the address of the node at the other end, hence 100-001 here and 100-002
  // on the caller. is_empty throws when the path does not exist, so the check also fails if the
  // directory was never made.
  EXPECT_TRUE(fs::is_empty(Host("MAILWORK/.palvo/.palvo-dos-100-001")));

  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  for (const char* entry : {"  DOS HS/LINK ERRORLEVEL 0", "  DISCONNECT", "    UL: G0001002.100", "    UL: B0002002.100",
                            "    DL: G0005001.100", "    DL: NEWS.TXT", "H C:\\MAILWORK\\G0005001.100 size=12000",
                            "END SESSION"})
    EXPECT_TRUE(Contains(clog, entry)) << entry << "\n" << Read(Caller("MAILER/PALVO.LOG"));
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  for (const char* entry : {"  DOS HS/LINK ERRORLEVEL 0", "    DL: G0001002.100", "    UL: NEWS.TXT", "END SESSION"})
    EXPECT_TRUE(Contains(hlog, entry)) << entry << "\n" << Read(Host("MAILER/PALVO.LOG"));
}

// 100/001 has both programs and gets the DOS one for 100/002 only; 100/002
// runs the DOS program for everyone, 100/003 has only the Linux one.
TEST_F(DosProgram, ANodeWithBothProgramsFollowsItsSettingCallingAndAnswering) {
  // The trailing slash matters: paths are built below by plain concatenation, for this node in the
  // same way as for Caller("") and Host("").
  const std::string third = root_ + "/third/";
  for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"}) fs::create_directories(third + dir);
  Write(Caller("MAILER/PALVO.CNF"),
        testkit::PalvoCnf({.own = "100/001",
                           .nodes = {{"100/002", "555-0002", "SESAME"}, {"100/003", "555-0003", "SESAME"}}}));
  Write(third + "MAILER/PALVO.CNF", testkit::PalvoCnf({.own = "100/003", .nodes = {{"100/001", "555-0001", "SESAME"}}}));
  Write(Host("MAILER/PALVO.CNF"), testkit::PalvoCnf({.own = "100/002", .nodes = {{"100/001", "555-0001", "SESAME"}}}));
  InstallDosProgram(Caller(""));
  InstallDosProgram(Host(""));
  const std::vector<std::string> n1_env = {"PALVO_DOS_NODES=100/002"};

  // Each node answers on a port of its own; one phone book for all.
  int p1 = 0, p2 = 0, p3 = 0;
  // The counts must agree with the calls table: 100/001 is called twice, the other two once each.
  // With a wrong count an answering process would end too early or still be waiting at the end of
  // the test.
  auto a1 = StartAnswering(Caller(""), Caller("MAILER"), "C:\\MAILER", 1, 2, "", n1_env, &p1);
  auto a2 = StartAnswering(Host(""), Host("MAILER"), "C:\\MAILER", 1, 1, "", {"PALVO_DOS_NODES=*"}, &p2);
  auto a3 = StartAnswering(third, third + "MAILER", "C:\\MAILER", 1, 1, "", {}, &p3);
  // The phone book needs all three ports, so the test stops here if one of the nodes did not get
  // its port.
  ASSERT_TRUE(p1 && p2 && p3);
  Write(root_ + "/phonebook", "555-0001 127.0.0.1:" + std::to_string(p1) + "\n555-0002 127.0.0.1:" +
                                  std::to_string(p2) + "\n555-0003 127.0.0.1:" + std::to_string(p3) + "\n");
  auto call = [&](const std::string& drive, const std::string& address, const std::vector<std::string>& env) {
    ProcessOptions o;
    o.env = env;
    for (std::string def : {"PALVO_DRIVE_C=" + drive, std::string("KVPATH=C:\\MAILER"),
                            "PALVO_PHONEBOOK=" + root_ + "/phonebook", "PATH=" + bin_ + ":/usr/bin:/bin"})
      o.env.push_back(def);
    // A serial port set in the environment that runs the tests would take the place of the phone
    // book's line, so both variables are removed.
    o.unset = {"PALVO_COM1", "PALVO_COM2"};
    o.cwd = root_;
    o.timeout = 120;
    return RunProcess({bin_ + "/palvo", address}, o);
  };

  struct Call {
    std::string from;  // the caller's drive
    std::string address;
    std::vector<std::string> env;
    std::string packet;  // what it sends, in its MAILOUT
    std::string to;      // the answering node's drive
    bool dos;            // whether 100/001 ran the DOS program
  };
  // 100/001 first calls each neighbour, then is called by each. The DOS program is expected only
  // when 100/002 is at the other end, whichever side dials. The end of a packet's name is the node
  // it goes to: G0012003.100 is for 100/003.
  const Call calls[] = {
      {Caller(""), "100/002", n1_env, "G0011002.100", Host(""), true},
      {Caller(""), "100/003", n1_env, "G0012003.100", third, false},
      {Host(""), "100/001", {"PALVO_DOS_NODES=*"}, "G0021001.100", Caller(""), true},
      {third, "100/001", {}, "G0031001.100", Caller(""), false},
  };
  Write(Caller("MAILOUT/FILEOUT/FILES.LST"), Data(7000, 'f'));
  int n = 0;
  for (const Call& c : calls) {
    ++n;
    // When 100/002 calls, it asks 100/001 for a file: a requested file goes
    // from one DOS program to the other this way too. (Written now: a host
    // deletes its request lists for the node that called it.)
    if (c.from == Host("")) Write(Host("MAILOUT/R0001001.100"), "FILES.LST\r\n");
    // Size and seed both change with n, so the first packet is 3001 bytes from 'b' and the fourth
    // 3004 bytes from 'e'. A packet delivered under another one's name would not compare equal.
    Write(c.from + "MAILOUT/" + c.packet, Data(3000 + n, static_cast<char>('a' + n)));
    ProcessResult r = call(c.from, c.address, c.env);
    // Also 0 for the call that brings back FILES.LST: a requested file alone does not count as
    // mail received.
    EXPECT_EQ(r.exit_code, 0) << c.packet << "\n" << r.output;
    // The answering side files what arrived once its side of the call is over.
    for (int i = 0; i < 100 && !Has(Read(c.to + "MAILER/PALVO.LOG"), "END SESSION\r\n", c.packet); ++i)
      usleep(100 * 1000);
    // The wait above lasts at most about ten seconds and does not fail by itself; a node that
    // never finished filing is noticed here.
    EXPECT_TRUE(Read(c.to + "MAILIN/" + c.packet) == Data(3000 + n, static_cast<char>('a' + n))) << c.packet;
    EXPECT_FALSE(Exists(c.from + "MAILOUT/" + c.packet)) << c.packet;
    const std::string g1 = c.packet.substr(0, 1) + "1" + c.packet.substr(2);
    EXPECT_TRUE(Exists(c.from + "MAILOUT/" + g1)) << c.packet;
    // 100/001's log tells which program ran: the DOS one names its errorlevel.
    const std::string n1_log = Read(Caller("MAILER/PALVO.LOG"));
    // 100/001's log grows over all four calls, so only the part from the start of the latest one
    // may be searched. Otherwise the errorlevel entry of the first call, to 100/002, would make
    // the second, to 100/003, look like a DOS transfer too.
    const size_t from = n1_log.rfind(c.from == Caller("") ? c.address + " CONNECT" : "INCOMING PALVO CALL");
    // Must stop the test: substr with npos would throw.
    ASSERT_NE(from, std::string::npos) << n1_log;
    EXPECT_EQ(Has(n1_log.substr(from), "DOS HS/LINK ERRORLEVEL 0"), c.dos) << c.packet << "\n" << n1_log;
  }
  EXPECT_TRUE(Read(Host("MAILIN/FILEIN/FILES.LST")) == Data(7000, 'f'));
  EXPECT_FALSE(Exists(Host("MAILOUT/R0001001.100")));
  int code = 0;
  // Each answering process ends by itself after its number of calls; the value of its exit code is
  // not compared.
  for (auto* a : {a1.get(), a2.get(), a3.get()}) EXPECT_TRUE(a->Wait(60, &code)) << a->Output();
}

TEST_F(DosProgram, ALineCutInTheTransferRetiresNothingAndTheNextCallDelivers) {
  constexpr size_t kPacket = 60000;
  InstallDosProgram(Caller(""));
  InstallDosProgram(Host(""));
  caller_env_ = {"PALVO_DOS_NODES=*"};
  Write(Caller("MAILOUT/G0001002.100"), Data(kPacket, 'p'));
  StartHost(1, 2, "", {"PALVO_DOS_NODES=*"});
  {
    // The cut comes after 25000 bytes, well inside the 60000-byte packet, so the transfer has
    // begun but cannot have finished.
    ProxyLine cut(port_, 25000);
    WritePhoneBook(cut.port());
    const auto start = std::chrono::steady_clock::now();
    ProcessResult first = CallHost();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_GE(cut.carried(), 25000u);
    // The program saw the carrier drop and ended by itself, long before PALVO's limits.
    EXPECT_FALSE(Has(first.output, "DOSBox stopped")) << first.output;
    EXPECT_LT(took, 30) << first.output;
  }
  // The host may still be closing its side when the caller returns, so its directories are looked
  // at only after its first call is over.
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();
  EXPECT_TRUE(List(Host("MAILIN")).empty());
  EXPECT_TRUE(EightThree(Host("MAILWORK")).empty());
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100"}));
  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(clog, "    UL: G0001002.100 [NO CARRIER]")) << Read(Caller("MAILER/PALVO.LOG"));

  // Without a port the phone book leads straight to the host again, past the line that was cut.
  WritePhoneBook();
  ProcessResult second = CallHost();
  EXPECT_EQ(second.exit_code, 0) << second.output;
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out, 2), 2) << host_out;
  EXPECT_TRUE(Read(Host("MAILIN/G0001002.100")) == Data(kPacket, 'p'));
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G1001002.100"}));
}

// Neither end's program ever moves a file, so only the limits can end the call. They are set to 2
// seconds on both sides to keep the test short.
TEST_F(DosProgram, AProgramThatHangsIsStoppedAtTheStallLimitAndNothingIsRetired) {
  InstallDosProgram(Caller(""), kHang);
  InstallDosProgram(Host(""), kHang);
  // Whichever end stops first ends the call: the other's program then has
  // the end limit.
  caller_env_ = {"PALVO_DOS_NODES=*", "PALVO_DOS_STALL_LIMIT=2", "PALVO_DOS_END_LIMIT=2"};
  Write(Caller("MAILOUT/G0001002.100"), Data(2000, 'h'));
  Write(Caller("MAILOUT/R0001002.100"), "NEWS.TXT\r\n");
  StartHost(1, 1, "", {"PALVO_DOS_NODES=*", "PALVO_DOS_STALL_LIMIT=2", "PALVO_DOS_END_LIMIT=2"});
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  std::string host_out = WaitHost();
  const std::string stalled = "DOS transfer program made no progress for 2 seconds; DOSBox stopped.";
  // Which side reaches its stall limit first is a matter of timing, so the stall message may come
  // from either. The next check asks both sides for the shorter text, which fits a stop at either
  // limit.
  EXPECT_TRUE(Has(caller.output, stalled) || Has(host_out, stalled)) << caller.output << host_out;
  EXPECT_TRUE(Has(caller.output, "DOSBox stopped.") && Has(host_out, "DOSBox stopped.")) << caller.output << host_out;
  // It wrote no log: nothing moved, nothing was retired, the request waits.
  EXPECT_TRUE(Has(caller.output, "No HS/Link log file found.  No files transfered.")) << caller.output;
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100", "R0001002.100"}));
  EXPECT_TRUE(List(Host("MAILIN")).empty());
}

// The caller has the DOS program but is pointed at a DOSBox that does not exist. The host has no
// HSLINK.EXE and so runs the Linux program, which finds nobody at the other end.
TEST_F(DosProgram, WithoutDosboxTheTransferDoesNotStartAndNothingIsLost) {
  InstallDosProgram(Caller(""));
  caller_env_ = {"PALVO_DOS_NODES=*", "PALVO_DOSBOX=" + root_ + "/no-dosbox"};
  Write(Caller("MAILOUT/G0001002.100"), Data(2000, 'x'));
  Write(Caller("MAILOUT/R0001002.100"), "NEWS.TXT\r\n");
  StartHost(1, 1, "", {"HSLINK_START_LIMIT=2"});
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  EXPECT_TRUE(Has(caller.output, "DOSBox not found: the DOS transfer program cannot run.")) << caller.output;
  EXPECT_TRUE(Has(caller.output, "The DOS transfer program did not run.")) << caller.output;
  // The expected text stops at the equals sign, so the reason that follows it is left open.
  EXPECT_TRUE(Has(caller.output, "palvo: the DOS transfer program " + Caller("HSLINK.EXE") + " did not run: PALVO_DOSBOX=")) << caller.output;
  EXPECT_TRUE(Has(caller.output, "HS/Link transfer did not start.  No files transfered.")) << caller.output;
  EXPECT_TRUE(Contains(LogEntries(Caller("MAILER/PALVO.LOG")), "  DOS HS/LINK DID NOT RUN"));
  // The request list has to survive as well as the packet, or the file would never be asked for
  // again.
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100", "R0001002.100"}));
  // Only waits for the host to finish; what it printed is not checked.
  WaitHost();
}

}  // namespace
