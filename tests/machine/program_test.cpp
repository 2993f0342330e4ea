// A child program started with RunProgram does not outlive the process that
// started it, however that process ends; it starts with every signal at its
// default and unblocked whatever this process does with them, and a program
// that cannot start says why.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "machine/runtime/runtime.h"
#include "support/process.h"

namespace {

// True while `pid` runs (a dead process not yet reaped counts as gone).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

TEST(RunProgram, TheChildEndsWhenItsParentIsKilled) {
  // The child tells its process id, then waits far longer than the test.
  BackgroundProcess parent({std::string(PALVO_BIN_DIR) + "/run_program", "/bin/sh", "-c", "echo $$; exec sleep 600"},
                           {});
  std::string line;
  ASSERT_TRUE(parent.ReadLine(&line, 30));
  pid_t child = static_cast<pid_t>(std::stol(line));
  ASSERT_TRUE(Running(child));

  parent.Signal(SIGKILL);
  int code = 0;
  ASSERT_TRUE(parent.Wait(30, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Running(child) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(child));
  if (Running(child)) kill(child, SIGKILL);
}

TEST(RunProgram, TheChildStartsWithSignalsAtTheirDefaults) {
  // As palvo has them: SIGPIPE ignored, SIGTERM blocked; SIGUSR1 caught.
  struct sigaction ignore {}, caught {}, old_pipe {}, old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR1, &caught, &old_usr1);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  for (int sig : {SIGPIPE, SIGTERM, SIGUSR1}) {
    const std::string script = "kill -" + std::to_string(sig) + " $$; exit 0";
    int start_error = -1;
    EXPECT_EQ(machine::RunProgram("/bin/sh", {"-c", script}, {}, {}, &start_error), 128 + sig) << strsignal(sig);
    EXPECT_EQ(start_error, 0);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(RunProgram, AProgramThatCannotStartSaysWhy) {
  const struct {
    const char* path;
    int error;
  } cases[] = {{"/nonexistent/program", ENOENT}, {"/", EACCES}};
  for (const auto& c : cases) {
    int start_error = 0;
    EXPECT_EQ(machine::RunProgram(c.path, {}, {}, {}, &start_error), -1) << c.path;
    EXPECT_EQ(start_error, c.error) << c.path;
  }
}

}  // namespace
