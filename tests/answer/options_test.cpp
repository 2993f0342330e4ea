// The command line of palvo-answer and its banner text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../answer/options.h"

using answer::AnswerOptions;
using answer::ExpandBanner;
using answer::ParseOptions;

namespace {

// Puts the program name in front, as main would receive it. The pointers borrow from `args`, which
// lives only until this function returns, and no null pointer closes the array, so the count alone
// marks its end.
bool Parse(std::vector<std::string> args, AnswerOptions* o, std::string* error) {
  std::vector<const char*> argv = {"palvo-answer"};
  for (auto& a : args) argv.push_back(a.c_str());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

}  // namespace

// The values for lines, com and bind address differ from the defaults checked in the next test, so
// an option that was accepted but ignored would show.
TEST(AnswerOptions, TakesEverySetting) {
  AnswerOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--port", "5701", "--bind", "::1", "--lines", "3", "--kvpath", "C:\\MAILER",
                     "--home", "/srv/node", "--com", "2", "--script", "answer.sh", "--calls", "4",
                     "--banner", "hi", "--call-limit", "90.5", "--grace", "2", "--port-file",
                     "p", "--", "--lines", "x"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.port, 5701);
  EXPECT_EQ(o.bind_address, "::1");
  EXPECT_EQ(o.lines, 3);
  EXPECT_EQ(o.kvpath, "C:\\MAILER");
  EXPECT_TRUE(o.kvpath_given);
  EXPECT_EQ(o.home, "/srv/node");
  EXPECT_EQ(o.com, 2);
  EXPECT_EQ(o.script, "answer.sh");
  EXPECT_EQ(o.calls, 4);
  EXPECT_EQ(o.banner, "hi");
  EXPECT_DOUBLE_EQ(o.call_limit, 90.5);
  EXPECT_DOUBLE_EQ(o.grace, 2);
  EXPECT_EQ(o.port_file, "p");
  // After "--" everything belongs to the script, options included.
  EXPECT_EQ(o.script_args, (std::vector<std::string>{"--lines", "x"}));
}

TEST(AnswerOptions, DefaultsAndOnce) {
  AnswerOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--script", "s", "--once"}, &o, &error)) << error;
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.bind_address, "127.0.0.1");
  EXPECT_EQ(o.lines, 1);
  EXPECT_EQ(o.com, 1);
  EXPECT_FALSE(o.kvpath_given);
}

// Each row has one fault, and the error must contain the text in `says`. 65536 is one above the
// largest TCP port, and "2x" shows that a number followed by other characters is not read as 2.
TEST(AnswerOptions, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--port", "1"}, "--script"},
      {{"--script", "s", "--lines", "0"}, "--lines"},
      {{"--script", "s", "--lines", "1000"}, "--lines"},  // LINE1000 is no 8.3 name
      {{"--script", "s", "--lines", "2x"}, "--lines"},
      {{"--script", "s", "--port", "65536"}, "--port"},
      {{"--script", "s", "--com", "5"}, "--com"},
      {{"--script", "s", "--calls", "0"}, "--calls"},
      {{"--script", "s", "--call-limit", "0"}, "--call-limit"},
      {{"--script", "s", "--grace", "-1"}, "--grace"},
      {{"--script", "s", "--port"}, "needs a value"},
      {{"--script", "s", "--verbose"}, "unknown option --verbose"},
  };
  for (const auto& c : cases) {
    // Fresh options for every row keep an earlier row's script or values from affecting the next.
    AnswerOptions o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &o, &error)) << c.args.back();
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(AnswerOptions, BannerExpandsLineAndEscapes) {
  EXPECT_EQ(ExpandBanner("\\r\\nPALVO answering line {line}\\r\\n", 7),
            "\r\nPALVO answering line 7\r\n");
  // Without the C++ escaping, the input ends in \\n \x {lin. The doubled backslash becomes one and
  // the n after it stays a letter, so no newline appears; the unknown escape \x and the unclosed
  // brace pass through unchanged.
  EXPECT_EQ(ExpandBanner("{line}{line} \\\\n \\x {lin", 12), "1212 \\n \\x {lin");
  // None by default: a caller handed to another mailer must hear nothing.
  AnswerOptions defaults;
  EXPECT_EQ(ExpandBanner(defaults.banner, 2), "");
}
