// A child program started with RunProgram does not outlive the process that
// started it, however that process ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
