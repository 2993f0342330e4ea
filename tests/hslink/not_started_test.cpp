// A transfer that never starts: the other side is silent, or there is no line.
// The log ends with the note PALVO reads as "nothing moved".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hslink_fixture.h"
#include "mail/transfer_log.h"

namespace hslink_test {
namespace {

class NotStarted : public HslinkTest {
 protected:
  // Runs side A with `hooks`; returns the exit code, the log and what went to standard error.
  int RunA(hslink::RunHooks hooks, std::vector<std::string>* log, std::string* errors) {
    MakeDir("AIN");
    MakeDir("AOUT");
    WriteFile("AOUT\\G0017077.123", "packet");
    WriteList("A.LST", {"C:\\AOUT\\G0017077.123"});
    FILE* err = tmpfile();
    hooks.console = nullptr;
    hooks.errors = err;
    const int rc = hslink::Run(Args("A", true), hooks);
    rewind(err);
    char buf[512];
    while (fgets(buf, sizeof buf, err)) *errors += buf;
    fclose(err);
    *log = LogLines(Host("A.LOG"));
    return rc;
  }
};

TEST_F(NotStarted, SilentOtherSideEndsWithTheNoteAndTheFileUnsent) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hslink::RunHooks hooks;
  hooks.line_fd = sv[0];
  hooks.start_limit = 0.3;
  std::vector<std::string> log;
  std::string errors;
  EXPECT_EQ(RunA(hooks, &log, &errors), 1);
  close(sv[0]);
  close(sv[1]);
  EXPECT_NE(errors.find("hslink: the transfer did not start: the other side did not answer"), std::string::npos)
      << errors;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0][0], 'l');
  EXPECT_EQ(CutEntryName(log[0]), "G0017077.123");
  EXPECT_EQ(log[1], "! hslink the transfer did not start  the other side did not answer");
}

TEST_F(NotStarted, LineGoneBeforeTheStartSaysSo) {
  setenv("PALVO_COM1", "none", 1);
  std::vector<std::string> log;
  std::string errors;
  EXPECT_EQ(RunA({}, &log, &errors), 2);
  unsetenv("PALVO_COM1");
  EXPECT_NE(errors.find("the call ended before the transfer could start"), std::string::npos) << errors;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("! hslink ", 0), 0u) << log.back();
}

}  // namespace
}  // namespace hslink_test
