// What is left of the request lists after a transfer: the rule that keeps a
// request, the lists written anew or deleted, and what the log tells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/request_lists.h"
#include "mail/transfer_log.h"
#include "state/session_state.h"
#include "support/mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(RequestStillOpen, KeepsWhatACutOffFileOrALostLineLeftUnanswered) {
  struct Case {
    const char* request;
    ReceivedFiles received;
    bool open;
  };
  const Case cases[] = {
      {"BIG.ZIP", {{"BIG.ZIP"}, {}, true}, true},
      {"big.zip", {{"BIG.ZIP"}, {}, false}, true},            // an abort without a lost line, any case
      {"BIG.ZIP", {{}, {"BIG.ZIP"}, false}, false},           // arrived whole
      {"NEWS.TXT", {{"BIG.ZIP"}, {"NEWS.TXT"}, true}, false},  // the other request was answered
      // A wildcard stays while one of its files was cut off, whatever else came.
      {"*.ZIP", {{"B.ZIP"}, {"A.ZIP", "C.ZIP"}, true}, true},
      {"*.ZIP", {{}, {"A.ZIP"}, true}, false},  // something came: answered
      {"*.ZIP", {{}, {}, false}, false},        // nothing to be had on a line that held
      {"*.ZIP", {{}, {"NEWS.TXT"}, true}, true},  // the lost line may have come first
      {"README.", {{"README.TXT"}, {}, false}, false},  // a dot ends the name as in the search
      // Mail packets come unasked: they neither answer nor keep a request.
      {"*.*", {{"G0001045.123"}, {}, false}, false},
      {"*.*", {{}, {"G0001045.123"}, true}, true},
      // Names the other side never matches.
      {"", {{}, {}, true}, false},
      {"..\\BIG.ZIP", {{"BIG.ZIP"}, {}, true}, false},
      {"C:BIG.ZIP", {{"BIG.ZIP"}, {}, true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestStillOpen(c.request, c.received), c.open) << c.request;
}

class RequestListsTest : public MailTest {
 protected:
  // As ScanLocalRequests leaves them: the requests this call sent.
  void Sent(const Lines& requests) {
    State.FileRequestCount = 0;
    for (const std::string& r : requests) State.FileRequests[++State.FileRequestCount] = r;
  }
};

// Each list on its own: what was in it and sent, what the transfer left, and
// the list afterwards (byte for byte; "gone" when deleted). A list that keeps
// all its requests is left as it was, LF line ends and all.
TEST_F(RequestListsTest, EachListKeepsOnlyItsOpenRequests) {
  struct Case {
    const char* list;
    Lines sent;
    ReceivedFiles received;
    const char* after;
  };
  const Case cases[] = {
      {"NEWS.TXT\nBIG.ZIP\n*.ARC\n", {"NEWS.TXT", "BIG.ZIP", "*.ARC"}, {{"BIG.ZIP"}, {"NEWS.TXT"}, false},
       "BIG.ZIP\r\n"},
      {"BIG.ZIP\n*.ZIP\n", {"BIG.ZIP", "*.ZIP"}, {{"BIG.ZIP"}, {}, true}, "BIG.ZIP\n*.ZIP\n"},
      // Cut to 13 characters as it was sent, and written so.
      {"NODELIST.ZIP.BACKUP\nX.TXT\n", {"NODELIST.ZIP.", "X.TXT"}, {{}, {"X.TXT"}, true}, "NODELIST.ZIP.\r\n"},
      {"NEWS.TXT\n", {"NEWS.TXT"}, {{}, {"NEWS.TXT"}, true}, "gone"},
      {"", {""}, {{}, {}, true}, "gone"},
      // Not sent: the hundred were taken from other lists, or this is host mode.
      {"BIG.ZIP\n", {}, {{"BIG.ZIP"}, {}, true}, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    WriteFile("MAILOUT/R0001077.123", c.list);
    WriteFile("MAILOUT/R0002099.123", "BIG.ZIP\n");  // another node's, never touched
    Sent(c.sent);
    const size_t console_before = ConsoleLines().size();
    SettleRequestLists(c.received);
    const Lines all = ConsoleLines();
    const Lines console(all.begin() + console_before, all.end());
    if (std::string(c.after) == "gone") {
      EXPECT_EQ(ListDir("MAILOUT"), (Lines{"R0002099.123"}));
      EXPECT_EQ(console, (Lines{"Deleted -> [R0001077.123]"}));
    } else {
      // No written-anew file is left beside it.
      EXPECT_EQ(ListDir("MAILOUT"), (Lines{"R0001077.123", "R0002099.123"}));
      EXPECT_EQ(ReadFile("MAILOUT/R0001077.123"), c.after);
      EXPECT_EQ(console, (Lines{"Kept -> [R0001077.123]"}));
      EXPECT_EQ(LogEntries().back(), "    KEPT: R0001077.123");
    }
    EXPECT_EQ(ReadFile("MAILOUT/R0002099.123"), "BIG.ZIP\n");
  }
}

// A new list that a stop left half-written beside its list is written over
// when the list is written anew, and removed when the list goes.
TEST_F(RequestListsTest, ANewListLeftByAStopNeverStays) {
  WriteFile("MAILOUT/R0001077.123", "BIG.ZIP\nNEWS.TXT\n");
  WriteFile("MAILOUT/.palvo-new-R0001077.123", "BIG.Z");
  Sent({"BIG.ZIP", "NEWS.TXT"});
  SettleRequestLists({{"BIG.ZIP"}, {"NEWS.TXT"}, true});
  EXPECT_EQ(ListDir("MAILOUT"), (Lines{"R0001077.123"}));
  EXPECT_EQ(ReadFile("MAILOUT/R0001077.123"), "BIG.ZIP\r\n");

  WriteFile("MAILOUT/.palvo-new-R0001077.123", "BIG.Z");
  SettleRequestLists({{}, {"BIG.ZIP"}, false});
  EXPECT_TRUE(ListDir("MAILOUT").empty());
}

// A list that cannot be written anew is kept whole: its answered requests
// are asked again rather than the open one lost.
TEST_F(RequestListsTest, AListThatCannotBeWrittenAnewIsKeptWhole) {
  WriteFile("MAILOUT/R0001077.123", "BIG.ZIP\nNEWS.TXT\n");
  MakeDir("MAILOUT/.palvo-new-R0001077.123");  // the new list's name is taken by a directory
  Sent({"BIG.ZIP", "NEWS.TXT"});
  SettleRequestLists({{"BIG.ZIP"}, {"NEWS.TXT"}, true});
  EXPECT_EQ(ReadFile("MAILOUT/R0001077.123"), "BIG.ZIP\nNEWS.TXT\n");
  EXPECT_EQ(ConsoleLines().back(), "Kept -> [R0001077.123]");
}

// The log as the transfer program writes it: a file cut off and sent again
// whole within the same transfer is answered; one stored under another name
// counts by the name it was sent under.
TEST_F(RequestListsTest, TheLogTellsWhichFilesCameWhole) {
  WriteFile("MAILOUT/R0001077.123", "AGAIN.ZIP\nNODELIST.ZIP\nNEWS.TXT\n");
  Sent({"AGAIN.ZIP", "NODELIST.ZIP", "NEWS.TXT"});
  WriteFile("MAILWORK/AGAIN.ZIP", "again");
  WriteFile("MAILWORK/NEWS.TXT", "news");
  WriteLines("MAILER/PALVO.TMP",
             {"E C:\\MAILWORK\\AGAIN.ZIP size=5 moved=2 cps=- time=0.0 (the sender gave the file up)",
              "H C:\\MAILWORK\\AGAIN.ZIP size=5 moved=5 cps=- time=0.0",
              "H C:\\MAILWORK\\NEWS.TXT size=4 moved=4 cps=- time=0.0",
              "E C:\\MAILWORK\\NODELI~1.ZIP size=9 moved=3 cps=- time=0.0 from=NODELIST.ZIP (file CRC does not match)"});
  EXPECT_EQ(RunToExit([] { ProcessTransferLog(); }), 0);
  EXPECT_EQ(ReadFile("MAILOUT/R0001077.123"), "NODELIST.ZIP\r\n");
  const Lines console = ConsoleLines();
  EXPECT_EQ(Lines(console.begin(), console.begin() + 3),
            (Lines{"Disconnected from remote system.", "Kept -> [R0001077.123]", "Processing HS/Link log file."}));
  EXPECT_EQ(LogEntries().front(), "    KEPT: R0001077.123");
}

}  // namespace
