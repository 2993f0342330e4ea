// Two nodes on a direct cable (a pty pair): no modem answers on the caller's
// port (modem=none), the host answers through the sample direct-line script.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "two_nodes.h"

namespace {

constexpr int kAboveLineFd = 10;

class DirectCable : public TwoNodes {
 protected:
  // Both ends on the cable; `env` goes to both palvo runs.
  void Exchange(const std::vector<std::string>& env) {
    Configure("PASS", "PASS");
    Write(Caller("MAILOUT/G0001002.100"), "packet for the host");
    Write(Host("MAILOUT/G0007001.100"), "packet for the caller");
    const int opened = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(opened, 0);
    // Inherited by both programs, above the descriptor 3 the host's script gets.
    const int master = fcntl(opened, F_DUPFD, kAboveLineFd);
    close(opened);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string cable = ptsname(master);
    const std::string m = std::to_string(master);

    ProcessOptions host_options;
    host_options.env = env;
    for (std::string e : {"PALVO_DRIVE_C=" + Host(""), std::string("KVPATH=C:\\MAILER"),
                          "PATH=" + bin_ + ":/usr/bin:/bin", "PALVO_BIN=" + bin_, std::string("DIRECT_CALLS=1")})
      host_options.env.push_back(e);
    host_options.cwd = root_;
    BackgroundProcess host({"/bin/bash", "-c", "exec \"$0\" 3<&" + m + " " + m + "<&-",
                            std::string(PALVO_SOURCE_DIR) + "/examples/direct-line.sh"},
                           host_options);
    ProcessOptions caller_options;
    caller_options.env = env;
    for (std::string e : {"PALVO_DRIVE_C=" + Caller(""), std::string("KVPATH=C:\\MAILER"),
                          "PATH=" + bin_ + ":/usr/bin:/bin", "PALVO_COM1=tty:" + cable + ",modem=none"})
      caller_options.env.push_back(e);
    caller_options.cwd = root_;
    caller_options.timeout = 120;
    ProcessResult caller = RunProcess({"/bin/bash", "-c", "exec \"$0\" 100/002 " + m + "<&-", bin_ + "/palvo"},
                                      caller_options);
    close(master);
    int host_code = -1;
    EXPECT_TRUE(host.Wait(60, &host_code)) << host.Output();

    EXPECT_EQ(caller.exit_code, 2) << caller.output;
    EXPECT_NE(caller.output.find("[CONNECT 38400]"), std::string::npos) << caller.output;
    EXPECT_EQ(HostErrorlevel(host.Output()), 2) << host.Output();
    EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), "packet for the host");
    EXPECT_EQ(Read(Caller("MAILIN/G0007001.100")), "packet for the caller");
    caller_output_ = caller.output;
  }
  std::string caller_output_;
};

TEST_F(DirectCable, MailCrossesBothWaysWithoutAModem) { Exchange({}); }

// The DOS transfer program at both ends: its relay carries a tty as it does a socket.
TEST_F(DirectCable, TheDosProgramRunsOnTheCableToo) {
  const std::string standin = std::string(PALVO_DOS_DIR) + "/standin.exe";
  if (access("/usr/bin/dosbox", X_OK) != 0 || access(standin.c_str(), R_OK) != 0)
    GTEST_SKIP() << "needs DOSBox and the DOS programs built with NASM (Debian's dosbox and nasm)";
  for (const std::string& node : {Caller(""), Host("")}) Write(node + "HSLINK.EXE", Read(standin));
  Exchange({"PALVO_DOS_NODES=*"});
  EXPECT_NE(caller_output_.find("DOS transfer program ended with errorlevel 0."), std::string::npos) << caller_output_;
}

}  // namespace
