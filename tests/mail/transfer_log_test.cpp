// The processing of the transfer log. One file of some 570 lines: the tests
// share the fixture that writes a log and runs ProcessTransferLog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/dos/claim.h"
#include "machine/dos/dir_index.h"
#include "machine/dos/dos.h"
#include "machine/dos/state_files.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "mail/filing.h"
#include "mail/recovery.h"
#include "mail/transfer_log.h"
#include "mail/work_claim.h"
#include "state/session_state.h"
#include "support/allocations.h"
#include "support/mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class TransferLogTest : public MailTest {
 protected:
  int Process() { return RunToExit([] { ProcessTransferLog(); }); }
  void WriteLog(const Lines& lines) { WriteLines("MAILER/PALVO.TMP", lines); }
};

TEST(CutEntryName, TakesTheLastComponentOfThePathAfterTheFirstColon) {
  struct Case {
    const char* line;
    const char* name;
  };
  const Case cases[] = {
      {"h C:\\MAILOUT\\G0017077.123 4096 2400 cps", "G0017077.123"},
      {"H C:\\MAILWORK\\NODELIST.ZIP 100", "NODELIST.ZIP"},  // exactly 12 characters
      {"H C:\\MAILWORK\\A.ZIP 100", "A.ZIP"},                // ILWORK\A.ZIP, then A.ZIP
      {"H D:\\X\\Y\\Z.TXT 1", "Z.TXT"},
      {"H 1234 5678", "H"},                 // no colon: cut at the first space
      {"H C:\\MAILWORK\\A.ZIP", ""},        // path ends the line: no space, no name
      {"", ""},
      {":A.ZIP B", ":A.ZIP"},               // colon at 1: nothing removed in front
      {"h:A.ZIP B", "h:A.ZIP"},             // colon at 2: likewise
      {"E 10:05 C:\\MAILWORK\\A.ZIP 3", "0:05"},  // the first colon decides
      {"H C:\\MAILWORK\\LONGERNAME.TEXT 1", "GERNAME.TEXT"},  // the last 12 characters
  };
  for (const Case& c : cases) EXPECT_EQ(CutEntryName(c.line), c.name) << c.line;
}

TEST(NextSequenceName, RaisesTheSequenceField) {
  struct Case {
    const char* name;
    const char* next;
  };
  const Case cases[] = {
      {"G0003045.123", "G0004045.123"},
      {"G0099045.123", "G0100045.123"},
      {"G0ABC045.123", "G0001045.123"},  // not a number: counts as 0
      {"B0998045.123", "B0999045.123"},
      {"G0999045.123", "G0000045.123"},  // wraps around
  };
  for (const Case& c : cases) EXPECT_EQ(NextSequenceName(c.name), c.next) << c.name;
}

// One run's log as a whole: an upload that renames the sent packet, a
// packet filed under the next free sequence number, a received file that
// FILEIN already holds, an aborted download and an aborted upload.
TEST_F(TransferLogTest, OneRunWithUploadsDownloadsADuplicateAndAborts) {
  WriteFile("MAILOUT/G0017077.123", "packet 17");
  WriteFile("MAILOUT/G1017077.123", "packet 17, sent before");
  WriteFile("MAILOUT/B0018077.123", "packet 18");
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  WriteFile("MAILIN/G0003045.123", "an earlier packet 3");
  WriteFile("MAILIN/FILEIN/NODELIST.ZIP", "old nodelist");
  WriteFile("MAILWORK/G0003045.123", "received packet 3");
  WriteFile("MAILWORK/NODELIST.ZIP", "new nodelist");
  WriteFile("MAILWORK/B0009045.123", "half a pack");
  const Lines log = {
      "h C:\\MAILOUT\\G0017077.123 9 2400 cps",
      "H C:\\MAILWORK\\G0003045.123 17 2400 cps",
      "H C:\\MAILWORK\\NODELIST.ZIP 12 2400 cps",
      "L C:\\MAILWORK\\B0009045.123 11 carrier lost",
      "e C:\\MAILOUT\\B0018077.123 0 aborted",
  };
  WriteLog(log);

  EXPECT_EQ(Process(), 2);

  EXPECT_EQ(ConsoleLines(), (Lines{
                                "Disconnected from remote system.",
                                "Deleted -> [R0001077.123]",
                                "Processing HS/Link log file.",
                                "G0017077.123 -> Upload successful",
                                "Rename [G1017077.123] -> [G2017077.123]",
                                "Rename [G0017077.123] -> [G1017077.123]",
                                "G0003045.123 -> Download successful",
                                "Already exists [G0003045.123]",
                                "Rename [G0003045.123] -> [G0004045.123]",
                                "Moving [G0004045.123] -> C:\\MAILIN",
                                "NODELIST.ZIP -> Download successful",
                                "Moving [NODELIST.ZIP] -> C:\\MAILIN\\FILEIN",
                                "Duplicate -> [NODELIST.ZIP]",
                                "B0009045.123 -> Download aborted",
                                "B0018077.123 -> Upload aborted",
                                "Successful conclusion to PALVO session.",
                                "Mail really was uploaded from remote system.  Exit Errorlevel 2.",
                            }));
  EXPECT_EQ(LogEntries(), (Lines{
                              "    UL: G0017077.123",
                              log[0],
                              "    DL: G0004045.123",
                              log[1],
                              "    DUPLICATE: NODELIST.ZIP",
                              "    DL: NODELIST.ZIP",
                              log[2],
                              "    DL: B0009045.123 [NO CARRIER]",
                              log[3],
                              "    UL: B0018077.123 [ABORTED]",
                              log[4],
                              "END SESSION",
                          }));
  EXPECT_EQ(ListDir("MAILOUT"), (Lines{"B0018077.123", "G1017077.123", "G2017077.123"}));
  EXPECT_EQ(ReadFile("MAILOUT/G1017077.123"), "packet 17");
  EXPECT_EQ(ReadFile("MAILOUT/G2017077.123"), "packet 17, sent before");
  EXPECT_EQ(ListDir("MAILIN"), (Lines{"G0003045.123", "G0004045.123"}));
  EXPECT_EQ(ReadFile("MAILIN/G0003045.123"), "an earlier packet 3");
  EXPECT_EQ(ReadFile("MAILIN/G0004045.123"), "received packet 3");
  EXPECT_EQ(ListDir("MAILIN/FILEIN"), (Lines{"NODELIST.ZIP"}));
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/NODELIST.ZIP"), "old nodelist");
  // The duplicate is on the list of files reported as left there.
  EXPECT_EQ(ListDir("MAILWORK"), (Lines{"B0009045.123", "NODELIST.ZIP"}));
  // The recovery lock's file stays for the next session to lock.
  EXPECT_EQ(ListDir("MAILWORK/.palvo"), (Lines{".palvo-recovery", ".palvo-reported"}));
  EXPECT_EQ(ReadFile("MAILWORK/NODELIST.ZIP"), "new nodelist");
  // The transfer log itself is left as it was.
  EXPECT_EQ(ReadLines("MAILER/PALVO.TMP"), log);
}

// Request lists stay without a log; a packet in MAILWORK is filed all the
// same, since the transfer program shows only complete files.
TEST_F(TransferLogTest, MissingLogKeepsRequestListsAndStillFilesMailwork) {
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  WriteFile("MAILWORK/G0003045.123", "received");

  EXPECT_EQ(Process(), 2);

  EXPECT_EQ(ConsoleLines(), (Lines{"Disconnected from remote system.",
                                   "No HS/Link log file found.  No files transfered.",
                                   "Recovered [G0003045.123] from an earlier session.",
                                   "Moving [G0003045.123] -> C:\\MAILIN",
                                   "Mail really was uploaded from remote system.  Exit Errorlevel 2."}));
  EXPECT_EQ(LogEntries(), (Lines{"  NO FILE TRANSFER", "    RECOVERED: G0003045.123", "END SESSION"}));
  EXPECT_TRUE(Exists("MAILOUT/R0001077.123"));
  EXPECT_EQ(ReadFile("MAILIN/G0003045.123"), "received");
}

// The transfer program's note that the transfer did not start: every listed
// file is reported, the request lists stay for the next call and the end
// says that nothing was transferred instead of a successful conclusion.
TEST_F(TransferLogTest, TransferThatDidNotStartKeepsRequestListsAndIsNoSuccess) {
  WriteFile("MAILOUT/G0017077.123", "packet 17");
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  const Lines log = {
      "l C:\\MAILOUT\\G0017077.123 size=9 moved=0 cps=0 time=30.0 (the other side did not answer)",
      "! hslink the transfer did not start  the other side did not answer",
  };
  WriteLog(log);

  EXPECT_EQ(Process(), 0);

  EXPECT_EQ(ConsoleLines(), (Lines{"Disconnected from remote system.", "Processing HS/Link log file.",
                                   "G0017077.123 -> Upload aborted", "! -> Transfer did not start",
                                   "HS/Link transfer did not start.  No files transfered.",
                                   "No mail was uploaded from remote."}));
  EXPECT_EQ(LogEntries(), (Lines{"    UL: G0017077.123 [NO CARRIER]", log[0], log[1], "  NO FILE TRANSFER",
                                 "END SESSION"}));
  EXPECT_EQ(ListDir("MAILOUT"), (Lines{"G0017077.123", "R0001077.123"}));
}

TEST_F(TransferLogTest, EmptyLogIsOneEmptyLineAndStillDeletesRequestLists) {
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  WriteFile("MAILOUT/R0002099.123", "for another node\r\n");
  WriteFile("MAILER/PALVO.TMP", "");

  EXPECT_EQ(Process(), 0);

  // The empty line's " -> " stays open and the next line continues it.
  EXPECT_EQ(ConsoleLines(), (Lines{"Disconnected from remote system.", "Deleted -> [R0001077.123]",
                                   "Processing HS/Link log file.",
                                   " -> Successful conclusion to PALVO session.",
                                   "No mail was uploaded from remote."}));
  EXPECT_EQ(LogEntries(), (Lines{"", "END SESSION"}));
  EXPECT_EQ(ListDir("MAILOUT"), (Lines{"R0002099.123"}));
}

TEST_F(TransferLogTest, PathAtTheEndOfTheLineNamesNoFile) {
  WriteFile("MAILWORK/A.ZIP", "a");
  WriteLog({"H C:\\MAILWORK\\A.ZIP"});

  EXPECT_EQ(Process(), 0);

  Lines console = ConsoleLines();
  ASSERT_GE(console.size(), 6u);
  EXPECT_EQ(console[2], " -> Download successful");
  EXPECT_EQ(console[3], "Moving [] -> C:\\MAILIN\\FILEIN");
  EXPECT_EQ(console[4], "Duplicate -> []");
  // MAILWORK itself is not moved anywhere; the file the line failed to name
  // is filed by recovery.
  EXPECT_EQ(LogEntries(), (Lines{"    DUPLICATE: ", "    DL: ", "H C:\\MAILWORK\\A.ZIP", "    RECOVERED: A.ZIP",
                                 "END SESSION"}));
  EXPECT_TRUE(ListDir("MAILWORK").empty());
  EXPECT_EQ(ListDir("MAILIN/FILEIN"), (Lines{"A.ZIP"}));
}

TEST_F(TransferLogTest, ReceivedFilesThatAreNotPacketsGoToFileInWithoutExitCode2) {
  WriteFile("MAILWORK/G1017045.123", "retired copy");
  WriteFile("MAILWORK/R0001045.123", "request list");
  WriteFile("MAILWORK/GAMES.ZIP", "games");
  WriteLog({"H C:\\MAILWORK\\G1017045.123 1", "H C:\\MAILWORK\\R0001045.123 1",
            "H C:\\MAILWORK\\GAMES.ZIP 1"});

  EXPECT_EQ(Process(), 0);

  EXPECT_EQ(ListDir("MAILIN/FILEIN"), (Lines{"G1017045.123", "GAMES.ZIP", "R0001045.123"}));
  EXPECT_TRUE(ListDir("MAILIN").empty());
  EXPECT_TRUE(ListDir("MAILWORK").empty());
  EXPECT_EQ(ConsoleLines().back(), "No mail was uploaded from remote.");
}

TEST_F(TransferLogTest, TakenSequenceFieldThatIsNoNumberIsTriedAs001) {
  WriteFile("MAILIN/G0ABC045.123", "earlier");
  WriteFile("MAILWORK/G0ABC045.123", "received");
  WriteLog({"H C:\\MAILWORK\\G0ABC045.123 8"});

  EXPECT_EQ(Process(), 2);

  Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin() + 2, console.begin() + 6),
            (Lines{"G0ABC045.123 -> Download successful", "Already exists [G0ABC045.123]",
                   "Rename [G0ABC045.123] -> [G0001045.123]", "Moving [G0001045.123] -> C:\\MAILIN"}));
  EXPECT_EQ(ReadFile("MAILIN/G0001045.123"), "received");
  EXPECT_EQ(ReadFile("MAILIN/G0ABC045.123"), "earlier");
}

TEST_F(TransferLogTest, FreePacketNameIsMovedAsItStands) {
  WriteFile("MAILWORK/B0007045.123", "received");
  WriteLog({"H C:\\MAILWORK\\B0007045.123 8"});

  EXPECT_EQ(Process(), 2);

  Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin() + 2, console.begin() + 4),
            (Lines{"B0007045.123 -> Download successful", "Moving [B0007045.123] -> C:\\MAILIN"}));
  EXPECT_EQ(ListDir("MAILIN"), (Lines{"B0007045.123"}));
}

TEST_F(TransferLogTest, FreeNameMustAlsoBeFreeInMailWork) {
  // Packet 3 is taken in MAILIN; the next number is a packet of the same
  // transfer that is still waiting in MAILWORK.
  WriteFile("MAILIN/G0003045.123", "earlier 3");
  WriteFile("MAILWORK/G0003045.123", "received 3");
  WriteFile("MAILWORK/G0004045.123", "received 4");
  WriteLog({"H C:\\MAILWORK\\G0003045.123 1", "H C:\\MAILWORK\\G0004045.123 1"});

  EXPECT_EQ(Process(), 2);

  EXPECT_EQ(ReadFile("MAILIN/G0003045.123"), "earlier 3");
  EXPECT_EQ(ReadFile("MAILIN/G0005045.123"), "received 3");
  EXPECT_EQ(ReadFile("MAILIN/G0004045.123"), "received 4");
  EXPECT_TRUE(ListDir("MAILWORK").empty());
  Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin() + 3, console.begin() + 6),
            (Lines{"Already exists [G0003045.123]", "Already exists [G0004045.123]",
                   "Rename [G0003045.123] -> [G0005045.123]"}));
}

TEST_F(TransferLogTest, SequenceSearchWrapsAroundAfter999) {
  WriteFile("MAILIN/G0998045.123", "earlier 998");
  WriteFile("MAILIN/G0999045.123", "earlier 999");
  WriteFile("MAILWORK/G0998045.123", "received 998");
  WriteLog({"H C:\\MAILWORK\\G0998045.123 1"});

  EXPECT_EQ(Process(), 2);

  EXPECT_EQ(ReadFile("MAILIN/G0000045.123"), "received 998");
  Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin() + 2, console.begin() + 7),
            (Lines{"G0998045.123 -> Download successful", "Already exists [G0998045.123]",
                   "Already exists [G0999045.123]", "Rename [G0998045.123] -> [G0000045.123]",
                   "Moving [G0000045.123] -> C:\\MAILIN"}));
}

// A host that takes many calls at once gathers many packets of one name in
// MAILIN (every sender numbers from 1): the search walks past them in one
// reading of the directory, not with a look at the disk for each.
TEST_F(TransferLogTest, FreeNameSearchReadsMailInOnceNotOnceForEveryTakenName) {
  constexpr int kTaken = 300;
  for (int n = 1; n <= kTaken; ++n) {
    std::string seq = std::to_string(n);
    WriteFile("MAILIN/G" + std::string(4 - seq.size(), '0') + seq + "045.123", "earlier");
  }
  WriteFile("MAILWORK/G0001045.123", "received");
  WriteLog({"H C:\\MAILWORK\\G0001045.123 1"});

  const uint64_t before = machine::dos::detail::HostLooks();
  EXPECT_EQ(Process(), 2);
  const uint64_t looks = machine::dos::detail::HostLooks() - before;

  EXPECT_EQ(ReadFile("MAILIN/G0301045.123"), "received");
  EXPECT_TRUE(ListDir("MAILWORK").empty());
  Lines console = ConsoleLines();
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& l) { return l.rfind("Already exists [", 0) == 0; }),
            kTaken);
  EXPECT_EQ(Lines(console.end() - 4, console.end() - 2),
            (Lines{"Rename [G0001045.123] -> [G0301045.123]", "Moving [G0301045.123] -> C:\\MAILIN"}));
  // The whole run (log, request lists, outgoing mail) looks some tens of
  // times; a look for each taken name made it thousands.
  EXPECT_LT(looks, 100u) << looks << " looks at the disk for " << kTaken << " taken names";
}

// A MAILIN that holds many files costs each packet filed into it no more than
// a small one does: the names are read once, and this process's own moves
// keep the reading up to date. Looking at a copy of every name for each packet
// had made a 10,000-line log at 100,000 files take minutes.
TEST_F(TransferLogTest, FilingIntoALargeMailInCostsEachPacketNoMoreThanIntoASmallOne) {
  constexpr int kPackets = 40;
  auto allocations_filing = [&](int files_in_mailin) {
    for (int n = 0; n < files_in_mailin; ++n) {
      std::string seq = std::to_string(n);
      WriteFile("MAILIN/A" + std::string(7 - seq.size(), '0') + seq + ".PKT", "other");
    }
    Lines log;
    for (int n = 1; n <= kPackets; ++n) {
      std::string seq = std::to_string(n);
      const std::string name = "G" + std::string(4 - seq.size(), '0') + seq + "045.123";
      WriteFile("MAILWORK/" + name, "received " + seq);
      log.push_back("H C:\\MAILWORK\\" + name + " 1");
    }
    WriteLog(log);
    OpenLog();  // the run before closed it as it ended
    const uint64_t before = testsupport::Allocations();
    EXPECT_EQ(Process(), 2);
    const uint64_t used = testsupport::Allocations() - before;
    EXPECT_EQ(ReadFile("MAILIN/G0040045.123"), "received 40");
    EXPECT_TRUE(ListDir("MAILWORK").empty());
    return used;
  };
  const uint64_t small = allocations_filing(10);
  for (const std::string& name : ListDir("MAILIN")) std::filesystem::remove(Host("MAILIN/" + name));
  const uint64_t large = allocations_filing(10000);
  // The large MAILIN is read whole once (an allocation or two a name); every
  // packet beyond that costs what it costs in the small one.
  EXPECT_LT(large, small + 3 * 10000) << small << " allocations at 10 files, " << large << " at 10,000";
}

// Every number 000-999 is tried before the packet is left in MAILWORK; the
// next run tries again without a word until a name frees up.
TEST_F(TransferLogTest, PacketStaysInMailWorkOnlyWhenEverySequenceNumberIsTaken) {
  constexpr int kNumbers = 1000;
  for (int n = 0; n < kNumbers; ++n) {
    std::string seq = std::to_string(n);
    WriteFile("MAILIN/G0" + std::string(3 - seq.size(), '0') + seq + "045.123", "earlier");
  }
  WriteFile("MAILWORK/G0500045.123", "received 500");
  WriteLog({"H C:\\MAILWORK\\G0500045.123 1"});

  EXPECT_EQ(Process(), 0);

  EXPECT_EQ(ReadFile("MAILWORK/G0500045.123"), "received 500");
  Lines console = ConsoleLines();
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& l) { return l.rfind("Already exists [", 0) == 0; }),
            kNumbers);
  EXPECT_EQ(Lines(console.end() - 3, console.end()),
            (Lines{"No free name for [G0500045.123] in MAILIN; left in MAILWORK.",
                   "Successful conclusion to PALVO session.", "No mail was uploaded from remote."}));
  EXPECT_EQ(LogEntries(), (Lines{"    NO FREE NAME: G0500045.123", "    DL: G0500045.123",
                                 "H C:\\MAILWORK\\G0500045.123 1", "END SESSION"}));

  machine::screen::ClearCaptured();
  OpenLog();
  const size_t logged = LogEntries().size();
  EXPECT_FALSE(RecoverStrandedFiles());
  EXPECT_TRUE(ConsoleLines().empty());
  EXPECT_EQ(LogEntries().size(), logged);

  std::remove(Host("MAILIN/G0123045.123").c_str());
  EXPECT_TRUE(RecoverStrandedFiles());
  EXPECT_EQ(ReadFile("MAILIN/G0123045.123"), "received 500");
  EXPECT_EQ(ConsoleLines().front(), "Recovered [G0500045.123] from an earlier session.");
  EXPECT_EQ(ConsoleLines().back(), "Moving [G0123045.123] -> C:\\MAILIN");
  EXPECT_EQ(LogEntries().back(), "    RECOVERED: G0123045.123");
  EXPECT_TRUE(ListDir("MAILWORK").empty());  // the list of reported files went with it
}

TEST_F(TransferLogTest, FailedMoveOfAPacketStopsAndKeepsEarlierLines) {
  WriteFile("MAILWORK/G0003045.123", "received");
  WriteLog({"H C:\\MAILWORK\\G0003045.123 1", "H C:\\MAILWORK\\G0004045.123 1",
            "H C:\\MAILWORK\\LATER.ZIP 1"});
  WriteFile("MAILWORK/LATER.ZIP", "later");

  EXPECT_EQ(Process(), 2);  // the error number: file not found

  EXPECT_EQ(ConsoleLines().back(), "Runtime error 002 at ProcessTransferLog.");
  EXPECT_EQ(ReadFile("MAILIN/G0003045.123"), "received");
  EXPECT_TRUE(Exists("MAILWORK/LATER.ZIP"));
}

TEST_F(TransferLogTest, SentPacketRetirement) {
  struct Case {
    Lines before;
    Lines console;
    Lines after;
  };
  const Case cases[] = {
      {{"G0017077.123"},
       {"Rename [G0017077.123] -> [G1017077.123]"},
       {"G1017077.123"}},
      {{"G0017077.123", "G1017077.123", "G2017077.123"},
       {"Deleted [G2017077.123]", "Rename [G1017077.123] -> [G2017077.123]",
        "Rename [G0017077.123] -> [G1017077.123]"},
       {"G1017077.123", "G2017077.123"}},
      {{"G1017077.123"},  // the packet itself is gone: silent steps
       {"Rename [G1017077.123] -> [G2017077.123]"},
       {"G2017077.123"}},
  };
  for (const Case& c : cases) {
    for (const std::string& name : ListDir("MAILOUT")) std::remove(Host("MAILOUT/" + name).c_str());
    for (const std::string& name : c.before) WriteFile("MAILOUT/" + name, name);
    WriteLog({"h C:\\MAILOUT\\G0017077.123 1"});
    machine::screen::ClearCaptured();
    OpenLog();

    EXPECT_EQ(Process(), 0);

    Lines console = ConsoleLines();
    Lines expected = {"Disconnected from remote system.", "Processing HS/Link log file.",
                      "G0017077.123 -> Upload successful"};
    expected.insert(expected.end(), c.console.begin(), c.console.end());
    expected.push_back("Successful conclusion to PALVO session.");
    expected.push_back("No mail was uploaded from remote.");
    EXPECT_EQ(console, expected);
    EXPECT_EQ(ListDir("MAILOUT"), c.after);
  }
}

TEST_F(TransferLogTest, OtherStatusesOnlyReport) {
  WriteFile("MAILOUT/FILEOUT/NODELIST.ZIP", "requested");
  WriteFile("MAILWORK/PART.ZIP", "part");
  const Lines log = {
      "h C:\\MAILOUT\\FILEOUT\\NODELIST.ZIP 5",  // a requested file went out
      "l C:\\MAILOUT\\G0017077.123 0",
      "E C:\\MAILWORK\\PART.ZIP 2",
      "x C:\\MAILWORK\\ODD.ZIP 1",               // unknown status: line left open
      "L C:\\MAILWORK\\B0009045.123 0",
  };
  WriteLog(log);

  EXPECT_EQ(Process(), 0);

  EXPECT_EQ(ConsoleLines(), (Lines{"Disconnected from remote system.", "Processing HS/Link log file.",
                                   "NODELIST.ZIP -> Upload successful", "G0017077.123 -> Upload aborted",
                                   "PART.ZIP -> Download aborted",
                                   "ODD.ZIP -> B0009045.123 -> Download aborted",
                                   "Successful conclusion to PALVO session.",
                                   "No mail was uploaded from remote."}));
  EXPECT_EQ(LogEntries(), (Lines{"    UL: NODELIST.ZIP", log[0], "    UL: G0017077.123 [NO CARRIER]", log[1],
                                 "    DL: PART.ZIP [ABORTED]", log[2], log[3],
                                 "    DL: B0009045.123 [NO CARRIER]", log[4], "END SESSION"}));
  EXPECT_TRUE(Exists("MAILOUT/FILEOUT/NODELIST.ZIP"));
  EXPECT_TRUE(Exists("MAILWORK/PART.ZIP"));
}

}  // namespace

namespace {

// A MAILIN the run may not write into: the stop leaves the packet in
// MAILWORK, nothing is lost. Run as an unprivileged user in a child, since
// root may write anywhere.
TEST_F(TransferLogTest, ReadOnlyMailinStopsWithThePacketKeptInMailwork) {
  WriteFile("MAILWORK/G0003045.123", "packet");
  WriteFile("MAILER/PALVO.TMP", "H C:\\MAILWORK\\G0003045.123 size=6\r\n");
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      for (auto& e : std::filesystem::recursive_directory_iterator(root_)) chown(e.path().c_str(), 65534, 65534);
      chown(root_.c_str(), 65534, 65534);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    chmod(Host("MAILIN").c_str(), 0555);
    int code = RunToExit([] { ProcessTransferLog(); });
    WriteFile("console.txt", machine::screen::Captured());
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(Host("MAILIN").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_NE(ReadFile("console.txt").find("Runtime error 005 at ProcessTransferLog."), std::string::npos)
      << ReadFile("console.txt");
  EXPECT_EQ(ReadFile("MAILWORK/G0003045.123"), "packet");
  EXPECT_TRUE(ListDir("MAILIN").empty());
}

}  // namespace

namespace {

// Files that earlier runs left in MAILWORK, and other sessions' claims on
// files there. Every claim here is held by the test itself, which counts as
// another session since this run has none of its own.
class RecoveryTest : public MailTest {
 protected:
  static timespec SecondsFromNow(int seconds) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    t.tv_sec += seconds;
    return t;
  }
  bool Recover() {
    machine::screen::ClearCaptured();
    return RecoverStrandedFiles();
  }
  // The sessions' claims in MAILWORK's state directory.
  Lines Claims() const {
    Lines claims;
    if (Exists("MAILWORK/.palvo"))
      for (const std::string& name : ListDir("MAILWORK/.palvo"))
        if (name.rfind(machine::dos::kClaimPrefix, 0) == 0) claims.push_back(name);
    return claims;
  }
};

TEST_F(RecoveryTest, PacketIsFiledUnderAFreeNameAndGivesExitCode2) {
  WriteFile("MAILIN/G0003045.123", "earlier");
  WriteFile("MAILWORK/G0003045.123", "stranded");
  WriteFile("MAILWORK/NEWS.ZIP", "this run's");
  WriteLines("MAILER/PALVO.TMP", {"H C:\\MAILWORK\\NEWS.ZIP 10"});

  EXPECT_EQ(RunToExit([] { ProcessTransferLog(); }), 2);

  // The log's own file first, then the stranded one.
  Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin() + 2, console.end()),
            (Lines{"NEWS.ZIP -> Download successful", "Moving [NEWS.ZIP] -> C:\\MAILIN\\FILEIN",
                   "Recovered [G0003045.123] from an earlier session.", "Already exists [G0003045.123]",
                   "Rename [G0003045.123] -> [G0004045.123]", "Moving [G0004045.123] -> C:\\MAILIN",
                   "Successful conclusion to PALVO session.",
                   "Mail really was uploaded from remote system.  Exit Errorlevel 2."}));
  EXPECT_EQ(LogEntries(), (Lines{"    DL: NEWS.ZIP", "H C:\\MAILWORK\\NEWS.ZIP 10", "    RECOVERED: G0004045.123",
                                 "END SESSION"}));
  EXPECT_EQ(ReadFile("MAILIN/G0004045.123"), "stranded");
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/NEWS.ZIP"), "this run's");
  EXPECT_TRUE(ListDir("MAILWORK").empty());
}

TEST_F(RecoveryTest, ClaimsOfLiveSessionsAreRespectedAndStaleOnesRemoved) {
  struct Case {
    const char* what;
    int start_in_seconds;  // when the claiming session began, from now
    bool live;
    const char* named;  // a name in the claim, or none
    bool file_first;    // the file was there before the claim began
    bool filed;
  };
  const Case cases[] = {
      {"named in a live claim", 10, true, "HELD.ZIP", true, false},
      {"older than every live claim", 10, true, nullptr, true, true},
      {"stored after a live claim began", 0, true, nullptr, false, false},
      {"named in a stale claim", 0, false, "HELD.ZIP", true, true},
  };
  for (const Case& c : cases) {
    for (const std::string& name : ListDir("MAILWORK")) std::remove(Host("MAILWORK/" + name).c_str());
    for (const std::string& name : ListDir("MAILIN/FILEIN")) std::remove(Host("MAILIN/FILEIN/" + name).c_str());
    if (c.file_first) WriteFile("MAILWORK/HELD.ZIP", "file");
    machine::dos::Claim claim;
    ASSERT_EQ(claim.Make("C:\\MAILWORK", SecondsFromNow(c.start_in_seconds)), machine::dos::kOk);
    if (c.named) {
      ASSERT_EQ(claim.Add(c.named), machine::dos::kOk);
    }
    if (!c.file_first) WriteFile("MAILWORK/HELD.ZIP", "file");
    if (!c.live) claim.Release(false);  // the lock is gone, the file stays

    EXPECT_FALSE(Recover());

    EXPECT_EQ(Exists("MAILIN/FILEIN/HELD.ZIP"), c.filed) << c.what;
    EXPECT_EQ(Exists("MAILWORK/HELD.ZIP"), !c.filed) << c.what;
    EXPECT_EQ(Claims().size(), c.live ? 1u : 0u) << c.what;
    if (!c.filed) {
      EXPECT_TRUE(ConsoleLines().empty()) << c.what;
    }
  }
}

// A session's claim ends when it has filed what its transfer stored, before
// it looks for what stopped runs left. A session that recovers while another
// one is still ending must not count that one as live and leave a stopped
// run's file stored just before it began: when all of several sessions at
// once did so, the file stayed in MAILWORK after all of them.
TEST_F(RecoveryTest, ASessionThatHasFiledItsOwnHoldsNoClaimWhileItEnds) {
  int at_exit[2], go_on[2];
  ASSERT_EQ(pipe(at_exit), 0);
  ASSERT_EQ(pipe(go_on), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The other session: its transfer stored NEWS.ZIP; it stops at its end,
    // after its recovery, until the test has recovered.
    WriteFile("MAILWORK/NEWS.ZIP", "its own");
    WriteLines("MAILER/PALVO.TMP", {"H C:\\MAILWORK\\NEWS.ZIP 7"});
    if (TakeWorkClaim() < 0) _exit(98);
    WorkClaimProgramEnded();
    static int tell = at_exit[1], wait_for = go_on[0];
    static machine::ExitHandler previous = machine::ExitProc;
    machine::ExitProc = [] {
      char c = 'e';
      if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1) _exit(97);
      machine::ExitProc = previous;
    };
    _exit(RunToExit([] { ProcessTransferLog(); }));
  }
  char c = 0;
  ASSERT_EQ(read(at_exit[0], &c, 1), 1);
  // Stored by a stopped run after the other session's claim began.
  WriteFile("MAILWORK/STRAND.ZIP", "stopped run's");
  EXPECT_FALSE(Recover());
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/STRAND.ZIP"), "stopped run's");
  ASSERT_EQ(write(go_on[1], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/NEWS.ZIP"), "its own");
  EXPECT_TRUE(Claims().empty());
  for (int fd : {at_exit[0], at_exit[1], go_on[0], go_on[1]}) close(fd);
}

// A duplicate is reported once, by the log or by recovery; later runs try it
// again silently, report a new file of that name, and file it once FILEIN's
// name is free.
TEST_F(RecoveryTest, FilesLeftByDesignAreReportedOnce) {
  WriteFile("MAILIN/FILEIN/DUP.ZIP", "earlier");
  WriteFile("MAILWORK/DUP.ZIP", "first");
  WriteLines("MAILER/PALVO.TMP", {"H C:\\MAILWORK\\DUP.ZIP 5"});
  EXPECT_EQ(RunToExit([] { ProcessTransferLog(); }), 0);
  Lines console = ConsoleLines();
  EXPECT_EQ(std::count(console.begin(), console.end(), "Duplicate -> [DUP.ZIP]"), 1);
  OpenLog();
  const size_t logged = LogEntries().size();

  EXPECT_FALSE(Recover());
  EXPECT_TRUE(ConsoleLines().empty());
  EXPECT_EQ(LogEntries().size(), logged);

  WriteFile("MAILWORK/DUP.ZIP", "a new one");  // other size: another file
  EXPECT_FALSE(Recover());
  EXPECT_EQ(ConsoleLines(), (Lines{"Recovered [DUP.ZIP] from an earlier session.",
                                   "Moving [DUP.ZIP] -> C:\\MAILIN\\FILEIN", "Duplicate -> [DUP.ZIP]"}));
  Lines entries = LogEntries();
  EXPECT_EQ(Lines(entries.begin() + logged, entries.end()),
            (Lines{"    DUPLICATE: DUP.ZIP", "    RECOVERED: DUP.ZIP"}));
  EXPECT_FALSE(Recover());
  EXPECT_TRUE(ConsoleLines().empty());

  std::remove(Host("MAILIN/FILEIN/DUP.ZIP").c_str());
  EXPECT_FALSE(Recover());
  EXPECT_EQ(ConsoleLines(),
            (Lines{"Recovered [DUP.ZIP] from an earlier session.", "Moving [DUP.ZIP] -> C:\\MAILIN\\FILEIN"}));
  EXPECT_EQ(LogEntries().back(), "    RECOVERED: DUP.ZIP");
  EXPECT_EQ(ReadFile("MAILIN/FILEIN/DUP.ZIP"), "a new one");
  EXPECT_TRUE(ListDir("MAILWORK").empty());
}

}  // namespace
