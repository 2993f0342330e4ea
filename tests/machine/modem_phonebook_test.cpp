// The phone book and the reading of dial strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "machine/modem/phonebook.h"

namespace machine::modem {
namespace {

// Ports run from 1 to 65535, so 0 and 65536 are refused at either edge. Spaces around the text are
// dropped, but one inside the host is an error.
TEST(ModemHostPort, AcceptsHostPortFormsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    // The host comes back without the brackets of an IPv6 address, and the port as text without
    // leading zeros: "06001" becomes "6001".
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:6001", true, "127.0.0.1", "6001"},
      {"localhost:6001", true, "localhost", "6001"},
      {"[::1]:6001", true, "::1", "6001"},
      {"  10.0.0.2:65535 ", true, "10.0.0.2", "65535"},
      {"127.0.0.1:06001", true, "127.0.0.1", "6001"},
      {"127.0.0.1:0", false, "", ""},
      {"127.0.0.1:65536", false, "", ""},
      {"127.0.0.1:", false, "", ""},
      {":6001", false, "", ""},
      {"127.0.0.1:60x1", false, "", ""},
      {"::1:6001", false, "", ""},  // IPv6 needs its brackets
      {"[::1]6001", false, "", ""},
      {"5551234", false, "", ""},
      {"a b:1", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseHostPort(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // Tests both, so that a wrong outcome is reported above without reading an empty result.
    if (got && c.ok) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

// In "T9,W555-1234;" the letters, comma, dash and semicolon go, and the 9 stays as a digit of the
// number. Lower case modifiers go too, while '*' and '#' are kept, as they can be dialled.
TEST(ModemNumber, DropsSpacesDashesAndDialModifiers) {
  EXPECT_EQ(NormalizeNumber("555-12 34"), "5551234");
  EXPECT_EQ(NormalizeNumber("T9,W555-1234;"), "95551234");
  EXPECT_EQ(NormalizeNumber("p 1@2"), "12");
  EXPECT_EQ(NormalizeNumber("*70#"), "*70#");
}

class ModemPhoneBook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side from overwriting each other's book.
    path_ = ::testing::TempDir() + "modem_book_" + std::to_string(getpid()) + ".txt";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
  }
  std::string path_;
};

// The last field of a line is the address and all before it the number, so numbers may contain
// spaces. Both sides are normalised before they are compared.
TEST_F(ModemPhoneBook, LooksUpNumbersWrittenAnyWay) {
  Write(
      "# the test network\n"
      "\n"
      "555-1234   127.0.0.1:6001   # node 100/002\n"
      "1 800 555 0000 localhost:7000\n"
      "555 1234 127.0.0.1:9999\n"  // a later duplicate never wins
      "badline\n"
      "777 not-an-address\n"
      "#888 127.0.0.1:1\n");
  EXPECT_EQ(LookUpNumber(path_, "5551234"), (Destination{"127.0.0.1", "6001"}));
  EXPECT_EQ(LookUpNumber(path_, "555 12-34"), (Destination{"127.0.0.1", "6001"}));
  EXPECT_EQ(LookUpNumber(path_, "1-800-5550000"), (Destination{"localhost", "7000"}));
  // The number is listed, but its address does not parse, so the entry gives no destination.
  EXPECT_FALSE(LookUpNumber(path_, "777"));
  // A leading '#' turns the whole line into a comment.
  EXPECT_FALSE(LookUpNumber(path_, "888"));
  EXPECT_FALSE(LookUpNumber(path_, "badline"));
  EXPECT_FALSE(LookUpNumber(path_, ""));
  EXPECT_FALSE(LookUpNumber(path_, "12345"));
}

TEST_F(ModemPhoneBook, IsReadAnewAtEveryLookUp) {
  Write("100 127.0.0.1:6001\n");
  EXPECT_EQ(LookUpNumber(path_, "100"), (Destination{"127.0.0.1", "6001"}));
  Write("100 127.0.0.1:6002\n");
  EXPECT_EQ(LookUpNumber(path_, "100"), (Destination{"127.0.0.1", "6002"}));
  std::remove(path_.c_str());
  // A missing file or an empty path acts like an empty book.
  EXPECT_FALSE(LookUpNumber(path_, "100"));
  EXPECT_FALSE(LookUpNumber("", "100"));
}

// Text that parses as host and port is used directly, even though the book does not list it; the
// rest is looked up as a number. "9,W5551234" becomes 95551234, which differs from the listed
// 5551234 and so finds no entry.
TEST_F(ModemPhoneBook, DialStringsGoDirectOrThroughTheBook) {
  Write("555-1234 127.0.0.1:6001\n");
  EXPECT_EQ(ResolveDialString("T555-1234", path_), (Destination{"127.0.0.1", "6001"}));
  EXPECT_EQ(ResolveDialString("P 555 1234;", path_), (Destination{"127.0.0.1", "6001"}));
  EXPECT_EQ(ResolveDialString("9,W5551234", path_), std::nullopt);  // the 9 is part of the number
  EXPECT_EQ(ResolveDialString("T127.0.0.1:6005", path_), (Destination{"127.0.0.1", "6005"}));
  EXPECT_EQ(ResolveDialString("localhost:6006", path_), (Destination{"localhost", "6006"}));
  EXPECT_EQ(ResolveDialString("T[::1]:6007;", path_), (Destination{"::1", "6007"}));
  EXPECT_EQ(ResolveDialString("T", path_), std::nullopt);
  EXPECT_EQ(ResolveDialString("5550000", path_), std::nullopt);
}

}  // namespace
}  // namespace machine::modem
