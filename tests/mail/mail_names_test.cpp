/*
 * Checks how the names of mail directories, search patterns and packets are built from the shared
 * State. FormNodeExtension turns the current node's address into a stored extension, and
 * OutgoingPattern and RequestListPattern join it with the mail drive, so it has to run before
 * them.
 */
#include <gtest/gtest.h>

#include "mail/mail_names.h"
#include "state/session_state.h"

namespace {

class MailNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSessionState(); }
  void TearDown() override { ResetSessionState(); }
};

TEST_F(MailNamesTest, NodeExtensionIsTakenByPosition) {
  struct Case {
    const char* address;
    const char* extension;
  };
  // Characters 5 to 7, a dot, then characters 1 to 3: 12/3456 gives 456 and 12/. The address 1/2
  // has nothing at 5, so the part before the dot stays empty.
  const Case cases[] = {
      {"123/045", "045.123"},
      {"123/077", "077.123"},
      {"12/3456", "456.12/"},  // not nnn/nnn: cut all the same
      {"1/2", ".1/2"},
      {"", "."},
  };
  for (const Case& c : cases) {
    State.NodeTable[3].Address = c.address;
    State.CurrentNode = 3;
    FormNodeExtension();
    EXPECT_EQ(State.NodeExtension.str(), c.extension) << c.address;
  }
}

TEST_F(MailNamesTest, DirectoriesAndPatternsFollowMailDrive) {
  State.NodeTable[1].Address = "123/045";
  State.CurrentNode = 1;
  FormNodeExtension();

  State.MailDrive = "C:";
  EXPECT_EQ(OutgoingPattern('G'), "C:\\MAILOUT\\G0???045.123");
  EXPECT_EQ(OutgoingPattern('B'), "C:\\MAILOUT\\B0???045.123");
  EXPECT_EQ(RequestListPattern(), "C:\\MAILOUT\\R0???045.123");
  EXPECT_EQ(FileOutPattern("*.ZIP"), "C:\\MAILOUT\\FILEOUT\\*.ZIP");

  // Only the drive changes; the extension formed above still serves.
  State.MailDrive = "D:";
  EXPECT_EQ(MailOutDir(), "D:\\MAILOUT");
  EXPECT_EQ(FileOutDir(), "D:\\MAILOUT\\FILEOUT");
  EXPECT_EQ(MailWorkDir(), "D:\\MAILWORK");
  EXPECT_EQ(MailInDir(), "D:\\MAILIN");
  EXPECT_EQ(FileInDir(), "D:\\MAILIN\\FILEIN");
  EXPECT_EQ(OutgoingPattern('G'), "D:\\MAILOUT\\G0???045.123");
}

TEST_F(MailNamesTest, MailPacketsAreG0AndB0Only) {
  struct Case {
    const char* name;
    bool packet;
  };
  // The three places after G0 or B0 need not be digits, and a lower case letter does not count.
  const Case cases[] = {
      {"G0017077.123", true}, {"B0018077.123", true}, {"G0ABC045.123", true},
      {"G1017077.123", false}, {"G2017077.123", false}, {"R0001077.123", false},
      {"g0017077.123", false}, {"NODELIST.ZIP", false}, {"G", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMailPacket(c.name), c.packet) << c.name;
}

}  // namespace
