/*
 * Feeds configuration files and log lines through the shared session State and checks what comes
 * out. ReadConfiguration fills State without judging the values and returns a record of the read;
 * CheckConfiguration then turns that record into an empty string or a message naming the line at
 * fault. The log tests call OpenLog before LogLine, and take the date from State.TodayText and the
 * time from the fixture's clock.
 */
#include <gtest/gtest.h>

#include "state/activity_log.h"
#include "state/configuration.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

TEST(NodeLine, FixedColumns) {
  // The address starts at offset 0, the phone at offset 10 and the password at offset 27. The
  // phone field is 14 characters wide and keeps its trailing spaces, as in "555-1234      "; a
  // password of 33 characters is cut to 20.
  struct Case {
    std::string line, address, phone, password;
  } cases[] = {
      {"123/456", "123/456", "", ""},
      {"123/456   555-1234      ", "123/456", "555-1234      ", ""},
      {std::string("100/002   127.0.0.1:6001   ") , "100/002", "127.0.0.1:6001", ""},  // 27 characters
      {"100/002   127.0.0.1:6001   " + std::string(33, 'p'), "100/002", "127.0.0.1:6001", std::string(20, 'p')},
      {"100/002   127.0.0.1:6001   SECRET", "100/002", "127.0.0.1:6001", "SECRET"},
  };
  for (const Case& c : cases) {
    NodeEntry e;
    ParseNodeLine(c.line, e);
    EXPECT_EQ(e.Address.str(), c.address) << c.line;
    EXPECT_EQ(e.Phone.str(), c.phone) << c.line;
    EXPECT_EQ(e.Password.str(), c.password) << c.line;
  }
}

class ConfigurationTest : public PalvoTest {};

TEST_F(ConfigurationTest, ReadsSettingsAndNodesWithTheirEdgeCases) {
  // Overlong settings are cut to their field: "D:EXTRA" leaves "D:" and "100/001XYZ" leaves
  // "100/001".
  WriteFile("MAILER/PALVO.CNF",
            "1\r\n38400\r\nATZ\r\nATDT\r\nD:EXTRA\r\n100/001XYZ\r\n"
            "100/002   127.0.0.1:6001   PASS\r\n100/003\r\n\r\n");
  ConfigurationRead read = ReadConfiguration();
  EXPECT_EQ(State.ComPort, 1);
  EXPECT_EQ(State.BaudRate, 38400);
  EXPECT_EQ(State.ModemInit.str(), "ATZ");
  EXPECT_EQ(State.DialPrefix.str(), "ATDT");
  EXPECT_EQ(State.MailDrive.str(), "D:");
  EXPECT_EQ(State.OwnAddress.str(), "100/001");
  // The empty line after the last node line is one more, empty entry.
  ASSERT_EQ(State.NodeCount, 3);
  // NodeTable is filled from index 1, so NodeCount is also the index of the last entry.
  EXPECT_EQ(State.NodeTable[1].Password.str(), "PASS");
  EXPECT_EQ(State.NodeTable[2].Address.str(), "100/003");
  EXPECT_EQ(State.NodeTable[3].Address.str(), "");
  EXPECT_EQ(CheckConfiguration(read), "");
}

TEST_F(ConfigurationTest, AShortFileStillGivesOneEmptyEntry) {
  WriteFile("MAILER/PALVO.CNF", "2\r\n2400\r\n");
  ConfigurationRead read = ReadConfiguration();
  EXPECT_EQ(State.ComPort, 2);
  EXPECT_EQ(State.NodeCount, 1);
  EXPECT_EQ(State.NodeTable[1].Address.str(), "");
  EXPECT_NE(CheckConfiguration(read).find("line 6"), std::string::npos);
}

TEST_F(ConfigurationTest, RefusesWhatCannotBeUsedNamingTheLine) {
  struct Case {
    std::string cnf, expect;
  } cases[] = {
      {"5\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n", "PALVO.CNF line 1"},
      {"COM1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n", "PALVO.CNF line 1"},
      {"1\r\nfast\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n", "PALVO.CNF line 2"},
      {"1\r\n115200\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n", "PALVO.CNF line 2"},
      {"1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n1/1\r\n", "PALVO.CNF line 6"},
  };
  for (const Case& c : cases) {
    // State is global, so each case starts from a reset, and HomeDir has to be set again after it.
    ResetSessionState();
    State.HomeDir = "C:\\MAILER";
    WriteFile("MAILER/PALVO.CNF", c.cnf);
    std::string verdict = CheckConfiguration(ReadConfiguration());
    // Finding the text at position 0 means that the verdict begins with it.
    EXPECT_EQ(verdict.rfind(c.expect, 0), 0u) << c.cnf << " -> " << verdict;
  }
  std::string many = "1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n";
  for (int i = 0; i < 101; ++i) many += "100/" + std::to_string(100 + i) + "\r\n";
  ResetSessionState();
  State.HomeDir = "C:\\MAILER";
  WriteFile("MAILER/PALVO.CNF", many);
  ConfigurationRead read = ReadConfiguration();
  EXPECT_EQ(State.NodeCount, 100);
  EXPECT_EQ(CheckConfiguration(read), "PALVO.CNF line 107: more than 100 node lines.");
}

TEST_F(ConfigurationTest, MissingFileIsTheInputOutputStop) {
  int code = RunToExit([] { ReadConfiguration(); });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(ConsoleLines().back(), "Runtime error 002 at ReadConfiguration.");
}

class ActivityLogTest : public PalvoTest {};

TEST_F(ActivityLogTest, StampsAndCutsLines) {
  OpenLog();
  // The date is copied as text, even with a three-digit year; only the time comes from the clock,
  // without its hundredths.
  State.TodayText = "06-15-124";
  clock_.Set({2024, 6, 15, 14, 3, 7, 55});
  LogLine("END SESSION");
  LogLine(std::string(240, 'x'));
  RunToExit([] { Finish(0); });
  std::string log = ReadFile("MAILER/PALVO.LOG");
  EXPECT_EQ(log.substr(0, 33), "06-15-124 14:03:07  END SESSION\r\n");
  size_t second = log.find("\r\n") + 2;
  std::string long_line = log.substr(second, log.find("\r\n", second) - second);
  // The stamp and its two spaces take 20 characters here, so 240 more make 260, which is cut to
  // 255.
  EXPECT_EQ(long_line.size(), 255u);
}

TEST_F(ActivityLogTest, ARunPastMidnightKeepsItsStartDate) {
  OpenLog();
  clock_.Set({1993, 6, 15, 23, 59, 59, 0});
  State.TodayText = "06-15-93";
  clock_.Advance(2);
  LogLine("END SESSION");
  // Two seconds after 23:59:59 the time has wrapped, but TodayText still holds the day the run
  // began.
  EXPECT_EQ(ReadFile("MAILER/PALVO.LOG"), "06-15-93 00:00:01  END SESSION\r\n");
}

TEST_F(ActivityLogTest, AWriteThatFailsIsTheInputOutputStop) {
  // The log was never opened: the first write stops the program.
  int code = RunToExit([] { LogLine("INCOMING PALVO CALL"); });
  EXPECT_NE(code, 0);
  EXPECT_EQ(ConsoleLines().back().rfind("Runtime error ", 0), 0u);
}
