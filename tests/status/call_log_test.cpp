// The last call per node, read from PALVO.LOG as palvo writes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_files.h"
#include "status/call_log.h"
#include "temp_dir.h"

namespace {

using status::LastCall;
using status::LastCallsIn;

// Log lines: "" starts a run; an entry gets a stamp; lines starting "|" are
// copied in as they stand (the transfer log's lines).
std::string Log(const std::vector<std::string>& lines) {
  std::string text;
  int entry = 0;  // the first entry is logged at 10:00:00, each further one a second later
  for (const std::string& line : lines) {
    if (line.empty()) {
      // A blank line takes no stamp and does not advance the clock, so only entries count when
      // working out an expected time.
      text += "\r\n";
    } else if (line[0] == '|') {
      text += line.substr(1) + "\r\n";
    } else {
      char stamp[32];
      // The year is written as years since 1900, so 126 is 2026. Hours start at 10 and roll over
      // from the entry number: entry 40002, the last one in the largest log below, gets 21:06:42.
      // Entry 50400 would reach hour 24, so a longer log would need another scheme.
      std::snprintf(stamp, sizeof stamp, "12-25-126 %02d:%02d:%02d  ", 10 + entry / 3600, entry / 60 % 60, entry % 60);
      text += stamp + line + "\r\n";
      ++entry;
    }
  }
  return text;
}

// One log holding a single run, and what the reader should make of it. The node is the key
// expected in the result map, taken from the CONNECT, UNREACHABLE or bracketed busy line for a
// call out, and from the REMOTE line for an answered one.
struct Case {
  const char* what;
  std::vector<std::string> log;
  const char* node;
  bool outgoing;
  const char* result;
  const char* note;
  bool ok;
  int sent, received, failed;
};

TEST(CallLog, HowEachKindOfCallEnded) {
  // A UL line counts as sent and a DL line as received, unless a bracketed reason follows the
  // name; then it counts as failed instead. So the cut-off case has one file received and two
  // failed, and is not ok although it reached END SESSION. The FR line and the transfer log's own
  // line add to no count. An indented remark such as NO FILE TRANSFER goes into the note, joined
  // by "; ", and also makes the call not ok. A run without an ending still keeps the UL it had
  // logged.
  const std::vector<Case> cases = {
      {"a call out with a transfer",
       {"", "100/002 CONNECT 38400 [B=000 T=000]", "  HOST 100/002  PALVO-002  SN 01993",
        "  HOST DATE/TIME 12-25-26  17:39:44", "  DISCONNECT", "    UL: G0001002.100",
        "|h C:\\MAILOUT\\G0001002.100 size=2580", "    DL: NODELIST.ZIP", "    DL: G0007001.100", "END SESSION"},
       "100/002", true, "END SESSION", "", true, 1, 2, 0},
      {"an answered call with a file cut off",
       {"", "INCOMING PALVO CALL", "  REMOTE 100/001  PALVO-002  SN 01993", "  REMOTE DATE/TIME 12-25-26  17:39:44",
        "    FR: *.ZIP", "  DISCONNECT", "    DL: G0001002.100", "    UL: NODELIST.ZIP [NO CARRIER]",
        "    DL: B0002002.100 [ABORTED]", "END SESSION"},
       "100/001", false, "END SESSION", "", false, 0, 1, 2},
      {"nothing to do",
       {"", "100/002 CONNECT 2400 [B=001 T=000]", "  HOST 100/002  PALVO-002  SN 01993", "DISCONNECT [NOTHING TO DO]"},
       "100/002", true, "DISCONNECT [NOTHING TO DO]", "", true, 0, 0, 0},
      {"not reached", {"", "100/002 UNREACHABLE [B=011 T=000]"}, "100/002", true, "UNREACHABLE [B=011 T=000]", "",
       false, 0, 0, 0},
      {"another session had the node", {"", "NODE BUSY [100/002]"}, "100/002", true, "NODE BUSY", "", false, 0, 0, 0},
      {"the mark could not be made", {"", "NODE MARK FAILED [100/002]"}, "100/002", true, "NODE MARK FAILED", "", false,
       0, 0, 0},
      {"the host refused us", {"", "100/002 CONNECT 38400 [B=000 T=000]", "HOST REJECTED ID"}, "100/002", true,
       "HOST REJECTED ID", "", false, 0, 0, 0},
      {"a transfer that did not start",
       {"", "INCOMING PALVO CALL", "  REMOTE 100/001  PALVO-002  SN 01993", "  NODE BUSY, NO MAIL SENT", "  DISCONNECT",
        "  NO FILE TRANSFER", "END SESSION"},
       "100/001", false, "END SESSION", "NODE BUSY, NO MAIL SENT; NO FILE TRANSFER", false, 0, 0, 0},
      {"the run stopped in the transfer",
       {"", "100/002 CONNECT 38400 [B=000 T=000]", "  HOST 100/002  PALVO-002  SN 01993", "  DISCONNECT",
        "    UL: G0001002.100"},
       "100/002", true, "(no end logged: the run stopped, or is still going)", "", false, 1, 0, 0},
      {"the line dropped in the handshake", {"", "100/002 CONNECT 38400 [B=000 T=000]", "CARRIER LOST"}, "100/002",
       true, "CARRIER LOST", "", false, 0, 0, 0},
      {"a caller not configured here",
       {"", "INCOMING PALVO CALL", "  REMOTE 100/077  PALVO-002  SN 01993", "REMOTE NOT CONFIGURED FOR THIS HOST"},
       "100/077", false, "REMOTE NOT CONFIGURED FOR THIS HOST", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto calls = LastCallsIn(Log(c.log));
    // Both checks are fatal because calls.at below would throw on a missing node.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls.count(c.node));
    const LastCall& call = calls.at(c.node);
    EXPECT_TRUE(call.found);
    // The stamp is that of the run's first entry. For an answered call this is the INCOMING line,
    // although the caller's address comes an entry later.
    EXPECT_EQ(call.stamp, "12-25-126 10:00:00");
    EXPECT_EQ(call.outgoing, c.outgoing);
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(call.note, c.note);
    EXPECT_EQ(call.ok, c.ok);
    EXPECT_EQ(call.sent, c.sent);
    EXPECT_EQ(call.received, c.received);
    EXPECT_EQ(call.failed, c.failed);
  }
}

// Five of the six runs' outcomes hinge on who is named: a caller of another kind, a human, and one
// lost before its REMOTE line give no map entry, while the later of two runs with 100/002 replaces
// the earlier.
TEST(CallLog, TheLastCallOfEachNodeCountsAndOtherCallersAreNoNode) {
  const auto calls = LastCallsIn(Log({"", "100/002 UNREACHABLE [B=000 T=004]",
                                      "", "INCOMING KALEVRO CALL",
                                      "", "HUMAN CALLER",
                                      "", "INCOMING PALVO CALL", "CARRIER LOST",  // the caller never said who it is
                                      "", "100/003 CONNECT 38400 [B=000 T=000]", "DISCONNECT [NOTHING TO DO]",
                                      "", "100/002 CONNECT 38400 [B=000 T=001]", "END SESSION"}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.at("100/002").result, "END SESSION");
  // Counting entries without the blank lines, the second 100/002 CONNECT is number 7, hence seven
  // seconds past ten.
  EXPECT_EQ(calls.at("100/002").stamp, "12-25-126 10:00:07");
  EXPECT_EQ(calls.at("100/003").result, "DISCONNECT [NOTHING TO DO]");
}

TEST(CallLog, StampsAreLocalTimesOfTheLoggedDate) {
  // The stamp carries no zone and is read as local time, so the zone is pinned to make the
  // expected seconds the same on any machine. tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  int64_t when = 0;
  ASSERT_TRUE(status::StampTime("12-25-126 17:39:44", &when));
  EXPECT_EQ(when, 1798220384);  // 2026-12-25 17:39:44 UTC
  ASSERT_TRUE(status::StampTime("06-15-93 14:03:07", &when));
  EXPECT_EQ(when, 740152987);  // 1993-06-15 14:03:07 UTC
  // Refused in turn: nothing at all, a date without a time, month 13, a character after the
  // seconds, and text that is no stamp.
  for (const char* bad : {"", "12-25-126", "13-25-126 17:39:44", "12-25-126 17:39:44x", "PALVO-002  SN 01993"})
    EXPECT_FALSE(status::StampTime(bad, &when)) << bad;
  // Takes the override away again so that later tests in this process do not run in UTC because of
  // it.
  unsetenv("TZ");
  tzset();
}

// Gives each test its own directory for a log on disk. A failed ASSERT in SetUp keeps the test
// body from running without that directory.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testkit::TempDir dir_{"status-log"};
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = dir_ / "PALVO.LOG";
};

TEST_F(LogFile, ReadFromTheEndAcrossManyRuns) {
  // Many runs with 100/003 after the only call with 100/002: far more than
  // the first read from the end holds.
  std::vector<std::string> lines = {"", "100/002 CONNECT 38400 [B=000 T=000]", "HOST REJECTED ID"};
  // Each run is 107 bytes with its stamps and line ends, so the 20000 runs put more than two
  // million bytes between the end of the log and the one call with 100/002.
  for (int i = 0; i < 20000; ++i)
    for (const char* line : {"", "100/003 CONNECT 38400 [B=000 T=000]", "DISCONNECT [NOTHING TO DO]"})
      lines.push_back(line);
  lines.push_back("");
  lines.push_back("100/003 UNREACHABLE [B=000 T=004]");
  ASSERT_TRUE(testkit::WriteWholeFile(path_, Log(lines)));

  std::map<std::string, LastCall> calls;
  // Called without a limit, the search goes back to the very first run, since 100/002 appears
  // nowhere else.
  ASSERT_TRUE(status::LastCalls(path_, {"100/002", "100/003"}, &calls));
  EXPECT_EQ(calls["100/002"].result, "HOST REJECTED ID");
  EXPECT_EQ(calls["100/003"].result, "UNREACHABLE [B=000 T=004]");

  // Bounded: a node not seen within the limit has no call.
  ASSERT_TRUE(status::LastCalls(path_, {"100/002", "100/003"}, &calls, 4096));
  // The map still held 100/002 from the call before, so this also shows that old entries do not
  // survive. The last 4096 bytes cover fewer than forty runs. count is used because operator[]
  // would insert the node.
  EXPECT_EQ(calls.count("100/002"), 0u);
  EXPECT_EQ(calls["100/003"].result, "UNREACHABLE [B=000 T=004]");
}

TEST_F(LogFile, AMissingLogHasNoCallsAndAnUnreadableOneIsReported) {
  std::map<std::string, LastCall> calls;
  // A log that does not exist yet is a normal state: the call succeeds with an empty map. Only a
  // path that is there but cannot be read as a file gives false.
  EXPECT_TRUE(status::LastCalls(path_, {"100/002"}, &calls));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(status::LastCalls(dir_.path(), {"100/002"}, &calls));  // a directory, not a log
}

}  // namespace
