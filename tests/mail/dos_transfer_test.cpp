// Which nodes get the DOS transfer program, and how its log is made to name
// MAILWORK.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mail/dos_transfer.h"
#include "mail/transfer_run.h"
#include "state/session_state.h"

namespace {

TEST(DosTransfer, ANodeGetsTheDosProgramWhenItIsTheOnlyOneOrItsSettingSaysSo) {
  struct Case {
    const char* what;
    bool linux_found, dos_found;
    std::vector<std::string> dos_nodes;
    bool for_002, for_003;
  };
  const Case cases[] = {
      {"only the Linux program", true, false, {"100/002"}, false, false},
      {"only the DOS program", false, true, {}, true, true},
      {"both, one node named", true, true, {"100/002"}, true, false},
      {"both, every node", true, true, {"*"}, true, true},
      {"both, none named", true, true, {}, false, false},
  };
  for (const Case& c : cases) {
    ResetSessionState();
    State.HsLinkPath = c.linux_found ? "/usr/bin/hslink" : "";
    State.DosHsLinkPath = c.dos_found ? "/srv/node/HSLINK.EXE" : "";
    State.DosNodes = c.dos_nodes;
    EXPECT_EQ(GetsDosProgram("100/002"), c.for_002) << c.what;
    EXPECT_EQ(GetsDosProgram("100/003"), c.for_003) << c.what;
  }
  ResetSessionState();
}

TEST(DosTransfer, TheLogNamesMailworkAndOnlyWhatWasHandedOverIsReceived) {
  ResetSessionState();
  State.MailDrive = "C:";
  // What the receive area holds, and the name each gets in MAILWORK.
  const std::map<std::string, std::string> given = {{"G0001002.100", "G0001002.100"}, {"NEWS.TXT", "NEWS~1.TXT"}};
  std::vector<std::string> asked;
  auto hand_over = [&](const std::string& name) {
    asked.push_back(name);
    auto it = given.find(name);
    return it == given.end() ? std::string() : it->second;
  };
  struct Case {
    const char* line;
    const char* becomes;
  };
  const Case cases[] = {
      {"H Y:\\G0001002.100 size=3000", "H C:\\MAILWORK\\G0001002.100 size=3000"},
      {"H Y:\\NEWS.TXT size=5 cps=1", "H C:\\MAILWORK\\NEWS~1.TXT size=5 cps=1"},
      {"H y:NEWS.TXT size=5", "H C:\\MAILWORK\\NEWS~1.TXT size=5"},
      // Said to be received, but not there: not taken for received.
      {"H Y:\\LOST.ZIP size=9", "E C:\\MAILWORK\\LOST.ZIP size=9 (not found in the receive directory)"},
      // Stored elsewhere: PALVO never takes it, whatever lies in MAILWORK under that name.
      {"H C:\\MAILWORK\\OTHER.ZIP size=9", "E C:\\MAILWORK\\OTHER.ZIP size=9 (not stored in the receive directory)"},
      {"H OTHER.ZIP size=9", "E OTHER.ZIP size=9 (not stored in the receive directory)"},
      // What stayed in the area is named where the log reader looks; the file is not moved.
      {"L Y:\\G0009002.100 size=100", "L C:\\MAILWORK\\G0009002.100 size=100"},
      {"E Y:\\X.ZIP size=0", "E C:\\MAILWORK\\X.ZIP size=0"},
      // Sent files and anything else stay as they are.
      {"h C:\\MAILOUT\\G0005001.100 size=20", "h C:\\MAILOUT\\G0005001.100 size=20"},
      {"l C:\\MAILOUT\\G0006001.100 size=0", "l C:\\MAILOUT\\G0006001.100 size=0"},
      {"* HS/Link 1.21 session", "* HS/Link 1.21 session"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteDosLogLine(c.line, 'Y', hand_over), c.becomes) << c.line;
  EXPECT_EQ(asked, (std::vector<std::string>{"G0001002.100", "NEWS.TXT", "NEWS.TXT", "LOST.ZIP"}));
  ResetSessionState();
}

}  // namespace
