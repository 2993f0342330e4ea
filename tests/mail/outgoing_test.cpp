/*
 * Drives the functions that fill a session's queues and checks State, the console, the log and the
 * send list PALVO.OUT. ScanOutgoingMail lists the node's packets, ScanLocalRequests loads the
 * requests to send from the R0 lists, and ReceiveRemoteRequests reads the caller's requests from
 * the line and lists the matching files of FILEOUT. In host mode ReceiveRemoteRequests runs before
 * ScanOutgoingMail, which adds to the list when files were found and starts it anew when none
 * were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "machine/screen/screen.h"
#include "mail/outgoing.h"
#include "session/wire.h"
#include "state/session_state.h"
#include "support/mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Adds a scripted caller to the mail fixture. FeedRequests has to come before
// ReceiveRemoteRequests, which reads the bytes that the caller has sent.
class OutgoingTest : public MailTest {
 protected:
  // The request count and the requests as a caller sends them.
  static std::string RequestBytes(const Lines& names) {
    // One count byte, then each name behind its own length byte: a list of A.ZIP alone becomes 1,
    // 5, A.ZIP. Both numbers must fit in a byte, so 255 names of 255 characters are the limit.
    std::string bytes(1, static_cast<char>(names.size()));
    for (const std::string& name : names) bytes += static_cast<char>(name.size()) + name;
    return bytes;
  }
  void FeedRequests(const Lines& names) {
    machine::ScriptLine* line = AttachScriptLine(1);
    line->PeerSends(RequestBytes(names));
  }
  // Log entries from the first one that begins with `prefix`.
  Lines EntriesStartingWith(const std::string& prefix) {
    Lines out;
    for (const std::string& e : LogEntries())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
};

// ---- ScanOutgoingMail --------------------------------------------------------

TEST_F(OutgoingTest, KilobytesAreCountedPerFileAndRaisedToOne) {
  // Each size is divided by 1024 and rounded down before it is added. Adding the bytes first would
  // give 2 for the first case and 7 for the last, which has 8071 bytes in all.
  struct Case {
    std::vector<size_t> sizes;
    uint16_t k;
  };
  const Case cases[] = {
      {{1000, 1000, 1000}, 1},  // each adds 0; a non-empty queue says 1
      {{2047}, 1},
      {{2048}, 2},
      {{1023, 2048, 5000}, 6},  // 0 + 2 + 4
  };
  for (const Case& c : cases) {
    // The cases share one MAILOUT, so the packets of the case before must go or they would be
    // counted again.
    for (const std::string& name : ListDir("MAILOUT")) std::remove(Host("MAILOUT/" + name).c_str());
    // Starting at 10 keeps the sequence field three characters wide, as in G0010077.123, which the
    // search pattern needs.
    for (size_t i = 0; i < c.sizes.size(); ++i)
      WriteFile("MAILOUT/G00" + std::to_string(10 + i) + "077.123", std::string(c.sizes[i], 'x'));
    machine::screen::ClearCaptured();
    ScanOutgoingMail();
    EXPECT_TRUE(State.HaveOutgoingMail);
    EXPECT_EQ(State.OutgoingMailK, c.k);
    EXPECT_EQ(ConsoleLines().back(), "Total mail to deliver: " + std::to_string(c.k) + "k");
  }
}

TEST_F(OutgoingTest, GPacketsComeBeforeBPacketsAndOnlyGenerationZeroForThisNode) {
  WriteFile("MAILOUT/B0018077.123", "b");
  WriteFile("MAILOUT/B0019077.123", "b");
  WriteFile("MAILOUT/G0017077.123", "g");
  WriteFile("MAILOUT/G1017077.123", "sent once");
  WriteFile("MAILOUT/G2017077.123", "sent twice");
  WriteFile("MAILOUT/G0017099.123", "other node");
  WriteFile("MAILOUT/R0001077.123", "NODELIST.ZIP\r\n");
  WriteFile("MAILOUT/FILEOUT/G0020077.123", "not in MAILOUT itself");

  ScanOutgoingMail();

  Lines out = ReadLines("MAILER/PALVO.OUT");
  // Of the eight files, only three have G0 or B0 in front, 077.123 at the end and lie in MAILOUT
  // itself.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "C:\\MAILOUT\\G0017077.123");
  // The B packets in search order, both after the G packet.
  EXPECT_TRUE((out[1] == "C:\\MAILOUT\\B0018077.123" && out[2] == "C:\\MAILOUT\\B0019077.123") ||
              (out[1] == "C:\\MAILOUT\\B0019077.123" && out[2] == "C:\\MAILOUT\\B0018077.123"));
  Lines console = ConsoleLines();
  ASSERT_EQ(console.size(), 5u);
  EXPECT_EQ(console[0], "Checking for outgoing mail.");
  EXPECT_EQ(console[1], "G0017077.123 -> 123/077");
  EXPECT_EQ(console[2].substr(0, 2), "B0");
  EXPECT_EQ(console[4], "Total mail to deliver: 1k");
  // Nothing of the scan goes to the log.
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(OutgoingTest, NoPacketsLeaveAnEmptySendList) {
  WriteFile("MAILER/PALVO.OUT", "C:\\MAILOUT\\G0001077.123\r\n");  // from an earlier run
  WriteFile("MAILOUT/G1017077.123", std::string(5000, 'x'));
  // Stale values, so that the checks below show the scan clearing them itself.
  State.HaveOutgoingMail = true;
  State.OutgoingMailK = 9;

  ScanOutgoingMail();

  EXPECT_FALSE(State.HaveOutgoingMail);
  EXPECT_EQ(State.OutgoingMailK, 0);
  EXPECT_TRUE(Exists("MAILER/PALVO.OUT"));
  EXPECT_EQ(ReadFile("MAILER/PALVO.OUT"), "");
  EXPECT_EQ(ConsoleLines(), (Lines{"Checking for outgoing mail.", "No mail found to deliver."}));
}

TEST_F(OutgoingTest, MissingHomeDirStopsTheProgram) {
  State.HomeDir = "C:\\NOSUCH";
  // The send list cannot be created in a missing directory. DOS error 3, path not found, is both
  // the exit code and the number in the message.
  EXPECT_EQ(RunToExit([] { ScanOutgoingMail(); }), 3);
  EXPECT_EQ(ConsoleLines().back(), "Runtime error 003 at ScanOutgoingMail.");
}

// ---- ScanLocalRequests -------------------------------------------------------

TEST_F(OutgoingTest, RequestLinesAreTakenUnchangedAndCutTo13) {
  // The first 13 of the 19 characters end with the second dot. The leading space and the empty
  // line are kept, so four lines make four requests, stored from index 1.
  WriteLines("MAILOUT/R0001077.123", {"NODELIST.ZIP.BACKUP", " A B.ZIP", "", "*.TXT"});
  WriteLines("MAILOUT/R0002099.123", {"OTHER.NOD"});  // for another node

  ScanLocalRequests();

  ASSERT_EQ(State.FileRequestCount, 4);
  EXPECT_EQ(State.FileRequests[1].str(), "NODELIST.ZIP.");
  EXPECT_EQ(State.FileRequests[2].str(), " A B.ZIP");
  EXPECT_EQ(State.FileRequests[3].str(), "");
  EXPECT_EQ(State.FileRequests[4].str(), "*.TXT");
  EXPECT_EQ(ConsoleLines(), (Lines{"Looking for user file requests.", ".FR -> [NODELIST.ZIP.]",
                                   ".FR -> [ A B.ZIP]", ".FR -> []", ".FR -> [*.TXT]",
                                   "Total number of file requests: 4"}));
  // The lists stay until a transfer has happened.
  EXPECT_TRUE(Exists("MAILOUT/R0001077.123"));
}

TEST_F(OutgoingTest, EmptyRequestListIsOneEmptyRequest) {
  // A file without a byte still reads as one line, so it gives one request with an empty name
  // rather than none.
  WriteFile("MAILOUT/R0001077.123", "");
  ScanLocalRequests();
  ASSERT_EQ(State.FileRequestCount, 1);
  EXPECT_EQ(State.FileRequests[1].str(), "");
  EXPECT_EQ(ConsoleLines(), (Lines{"Looking for user file requests.", ".FR -> []",
                                   "Total number of file requests: 1"}));
}

TEST_F(OutgoingTest, NoRequestListsMeansNoRequests) {
  // A count left from before must not survive a scan that finds no lists.
  State.FileRequestCount = 7;
  ScanLocalRequests();
  EXPECT_EQ(State.FileRequestCount, 0);
  EXPECT_EQ(ConsoleLines(), (Lines{"Looking for user file requests.", "No file requests found."}));
}

TEST_F(OutgoingTest, MoreThanAHundredRequestLinesKeepTheFirstHundred) {
  Lines lines;
  // Numbered from 1 so that line n belongs in slot n: slot 100 then shows where the cut falls,
  // with 30 of the 130 left over.
  for (int i = 1; i <= 130; ++i) lines.push_back("FILE" + std::to_string(i) + ".ZIP");
  WriteLines("MAILOUT/R0001077.123", lines);

  ScanLocalRequests();

  ASSERT_EQ(State.FileRequestCount, 100);
  EXPECT_EQ(State.FileRequests[1].str(), "FILE1.ZIP");
  EXPECT_EQ(State.FileRequests[100].str(), "FILE100.ZIP");
  Lines console = ConsoleLines();
  // The heading, a line for each request kept, then the note on those left out and the total.
  ASSERT_EQ(console.size(), 1u + 100u + 2u);
  EXPECT_EQ(console[100], ".FR -> [FILE100.ZIP]");
  EXPECT_EQ(console[101], "Only 100 file requests can be sent; 30 left out.");
  EXPECT_EQ(console[102], "Total number of file requests: 100");
}

// ---- ReceiveRemoteRequests ---------------------------------------------------

TEST_F(OutgoingTest, WildcardAndNamedRequestListAFileTwice) {
  WriteFile("MAILOUT/FILEOUT/NODELIST.ZIP", "n");
  WriteFile("MAILOUT/FILEOUT/GAMES.ZIP", "g");
  WriteFile("MAILOUT/FILEOUT/TOOLS.ZIP", "t");
  WriteFile("MAILOUT/FILEOUT/README.TXT", "r");
  MakeDir("MAILOUT/FILEOUT/OLD.ZIP");  // a directory is not an ordinary file
  FeedRequests({"*.ZIP", "NODELIST.ZIP"});

  ReceiveRemoteRequests();

  // The count is of files found, not of requests: three from *.ZIP, and NODELIST.ZIP again from
  // the second request, since repeats are not dropped.
  EXPECT_EQ(State.FileRequestCount, 4);
  Lines out = ReadLines("MAILER/PALVO.OUT");
  ASSERT_EQ(out.size(), 4u);
  // Matches of a wildcard come in the order of the directory search, so they are sorted before
  // comparing. The fourth entry comes from the second request and has a fixed place.
  Lines first_three(out.begin(), out.begin() + 3);
  std::sort(first_three.begin(), first_three.end());
  EXPECT_EQ(first_three, (Lines{"C:\\MAILOUT\\FILEOUT\\GAMES.ZIP", "C:\\MAILOUT\\FILEOUT\\NODELIST.ZIP",
                                "C:\\MAILOUT\\FILEOUT\\TOOLS.ZIP"}));
  EXPECT_EQ(out[3], "C:\\MAILOUT\\FILEOUT\\NODELIST.ZIP");
  Lines console = ConsoleLines();
  ASSERT_EQ(console.size(), 7u);
  EXPECT_EQ(console[0], "Remote File Request -> [*.ZIP]");
  EXPECT_EQ(console[4], "Remote File Request -> [NODELIST.ZIP]");
  EXPECT_EQ(console[5], "Found -> [NODELIST.ZIP]");
  EXPECT_EQ(console[6], "Number of file requests found: 4");
  // The log gets one line for each request as it was sent, however many files it matched.
  EXPECT_EQ(EntriesStartingWith("    FR: "), (Lines{"    FR: *.ZIP", "    FR: NODELIST.ZIP"}));
}

TEST_F(OutgoingTest, NamesReachingOutsideFileOutMatchNothing) {
  // Files that the names would reach if they were used as paths.
  WriteFile("CONFIG.SYS", "root");
  WriteFile("AUTOEXEC.BAT", "root");
  WriteFile("MAILOUT/CONFIG.SYS", "parent");
  // These copies would be found if a path were cut down to its last part, so the count of 0 shows
  // that such a name is refused whole.
  WriteFile("MAILOUT/FILEOUT/CONFIG.SYS", "inside");
  WriteFile("MAILOUT/FILEOUT/AUTOEXEC.BAT", "inside");
  WriteFile("MAILER/PALVO.OUT", "earlier\r\n");
  FeedRequests({"..\\CONFIG.SYS", "C:\\AUTOEXEC.BAT", "../CONFIG.SYS", "C:AUTOEXEC.BAT", ""});

  ReceiveRemoteRequests();

  EXPECT_EQ(State.FileRequestCount, 0);
  EXPECT_EQ(ReadFile("MAILER/PALVO.OUT"), "earlier\r\n");  // untouched
  EXPECT_EQ(ConsoleLines(),
            (Lines{"Remote File Request -> [..\\CONFIG.SYS]", "Remote File Request -> [C:\\AUTOEXEC.BAT]",
                   "Remote File Request -> [../CONFIG.SYS]", "Remote File Request -> [C:AUTOEXEC.BAT]",
                   "Remote File Request -> []", "Number of file requests found: 0"}));
  EXPECT_EQ(EntriesStartingWith("    FR: "),
            (Lines{"    FR: ..\\CONFIG.SYS", "    FR: C:\\AUTOEXEC.BAT", "    FR: ../CONFIG.SYS",
                   "    FR: C:AUTOEXEC.BAT", "    FR: "}));
}

TEST_F(OutgoingTest, NoRequestsLeaveTheSendListAlone) {
  WriteFile("MAILER/PALVO.OUT", "earlier\r\n");
  FeedRequests({});
  ReceiveRemoteRequests();
  EXPECT_EQ(State.FileRequestCount, 0);
  EXPECT_EQ(ReadFile("MAILER/PALVO.OUT"), "earlier\r\n");
  EXPECT_EQ(ConsoleLines(), (Lines{"Number of file requests found: 0"}));
}

TEST_F(OutgoingTest, ControlCharactersOfARequestAreNotShownOrLogged) {
  WriteFile("MAILOUT/FILEOUT/A.ZIP", "a");
  // CR and LF each become a question mark in what is shown and logged. The name is not cut at the
  // CR for the search either: A.ZIP exists, yet nothing is found.
  FeedRequests({"A.ZIP\r\n06-15-93 14:03:07  END SESSION"});
  ReceiveRemoteRequests();
  EXPECT_EQ(State.FileRequestCount, 0);
  EXPECT_EQ(ConsoleLines()[0], "Remote File Request -> [A.ZIP??06-15-93 14:03:07  END SESSION]");
  EXPECT_EQ(EntriesStartingWith("    FR: "), (Lines{"    FR: A.ZIP??06-15-93 14:03:07  END SESSION"}));
  EXPECT_EQ(LogEntries().size(), 1u);  // one log line, not a forged second one
}

TEST_F(OutgoingTest, HostModeListsRequestedFilesBeforeItsOwnPackets) {
  WriteFile("MAILOUT/FILEOUT/NODELIST.ZIP", std::string(100, 'n'));
  WriteFile("MAILOUT/FILEOUT/TOOLS.ZIP", std::string(100, 't'));
  WriteFile("MAILOUT/G0017077.123", std::string(3000, 'g'));
  WriteFile("MAILOUT/B0018077.123", std::string(100, 'b'));
  FeedRequests({"TOOLS.ZIP", "NODELIST.ZIP"});

  ReceiveRemoteRequests();
  ScanOutgoingMail();

  // Requested files keep the order in which the caller asked, TOOLS.ZIP first, and the packets are
  // added behind them.
  EXPECT_EQ(ReadLines("MAILER/PALVO.OUT"),
            (Lines{"C:\\MAILOUT\\FILEOUT\\TOOLS.ZIP", "C:\\MAILOUT\\FILEOUT\\NODELIST.ZIP",
                   "C:\\MAILOUT\\G0017077.123", "C:\\MAILOUT\\B0018077.123"}));
  EXPECT_EQ(State.FileRequestCount, 2);
  EXPECT_TRUE(State.HaveOutgoingMail);
  // From the packets alone: 3000 bytes give 2 and 100 bytes give 0.
  EXPECT_EQ(State.OutgoingMailK, 2);  // requested files are not counted
}

TEST_F(OutgoingTest, HostModeWithoutMatchesStartsTheSendListAnew) {
  // ReceiveRemoteRequests leaves the list alone when nothing matches, so ScanOutgoingMail has to
  // drop this entry, or an old file would join this session's list.
  WriteFile("MAILER/PALVO.OUT", "C:\\MAILOUT\\FILEOUT\\OLD.ZIP\r\n");
  WriteFile("MAILOUT/G0017077.123", "g");
  FeedRequests({"MISSING.ZIP"});

  ReceiveRemoteRequests();
  ScanOutgoingMail();

  EXPECT_EQ(ReadLines("MAILER/PALVO.OUT"), (Lines{"C:\\MAILOUT\\G0017077.123"}));
}

}  // namespace
