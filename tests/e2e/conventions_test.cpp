// The Linux conventions of the three programs: --help and --version on
// standard output with exit code 0, needing no configuration at all.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace {

TEST(Conventions, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* program;
    const char* usage;  // how its --help begins
  };
  const Case cases[] = {
      {"palvo", "usage: palvo /H"},
      {"hslink", "usage: hslink -p<n>"},
      {"palvo-answer", "usage: palvo-answer --script PATH"},
  };
  for (const Case& c : cases) {
    const std::string bin = std::string(PALVO_BIN_DIR) + "/" + c.program;
    // Standard error is thrown away: whatever is checked came on standard output.
    ProcessResult help = RunProcess({"/bin/sh", "-c", "\"$0\" --help 2>/dev/null", bin}, {{}, {}, "/", "", 20});
    EXPECT_EQ(help.exit_code, 0) << c.program << help.output;
    EXPECT_EQ(help.output.rfind(c.usage, 0), 0u) << c.program << help.output;
    ProcessResult version = RunProcess({"/bin/sh", "-c", "\"$0\" --version 2>/dev/null", bin}, {{}, {}, "/", "", 20});
    EXPECT_EQ(version.exit_code, 0) << c.program << version.output;
    EXPECT_EQ(version.output.rfind(std::string(c.program) + " (PALVO) ", 0), 0u) << version.output;
  }
  // A wrong option still is a wrong option.
  ProcessResult wrong = RunProcess({std::string(PALVO_BIN_DIR) + "/hslink", "--helps"}, {{}, {}, "/", "", 20});
  EXPECT_EQ(wrong.exit_code, 2) << wrong.output;
}

}  // namespace
