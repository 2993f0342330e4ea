// The keyboard: scripted keys, a pipe on standard input, and a terminal in
// raw mode. Tests that put something else on standard input run in a child
// process of their own, so this program's own input is never touched.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "machine/screen/terminal.h"

namespace keyboard = machine::keyboard;

namespace {

TEST(KeyboardScripted, KeysComeInTheOrderPushed) {
  keyboard::UseScriptedKeys(true);
  EXPECT_FALSE(keyboard::KeyPressed());
  keyboard::PushKeys("a\x1b");
  keyboard::PushKeys(std::string("\0;", 2));
  EXPECT_TRUE(keyboard::KeyPressed());
  EXPECT_TRUE(keyboard::KeyPressed());  // testing takes nothing away
  EXPECT_EQ(keyboard::ReadKey(), 'a');
  EXPECT_EQ(keyboard::ReadKey(), 27);
  EXPECT_EQ(keyboard::ReadKey(), 0);
  EXPECT_EQ(keyboard::ReadKey(), ';');
  EXPECT_FALSE(keyboard::KeyPressed());
  // A script that has run out gives 0 at once instead of waiting for ever.
  EXPECT_EQ(keyboard::ReadKey(), 0);
  keyboard::PushKeys("left over");
  keyboard::UseScriptedKeys(true);  // a fresh script starts empty
  EXPECT_FALSE(keyboard::KeyPressed());
  keyboard::UseScriptedKeys(false);
}

// Runs `body` in a child process; the child's exit code is body's result,
// and 0 means every check passed.
#define EXPECT_IN_CHILD(body)                                      \
  do {                                                             \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                \
    EXPECT_EXIT(_exit((body)()), ::testing::ExitedWithCode(0), ""); \
  } while (0)

double SecondsOf(void (*fn)()) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int PipeChild() {
  int p[2];
  if (pipe(p) != 0) return 90;
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  keyboard::UseScriptedKeys(false);
  if (keyboard::KeyPressed()) return 1;
  // A byte on standard input ends an idle wait at once.
  if (write(p[1], "k\x1b[A", 4) != 4) return 91;
  if (SecondsOf([] { machine::Idle(20); }) > 10) return 2;
  // A pipe's bytes are keys as they stand: no terminal sequences.
  const int expected[] = {'k', 27, '[', 'A'};
  for (int key : expected)
    if (keyboard::ReadKey() != key) return 3;
  if (keyboard::KeyPressed()) return 4;
  // At the end of input no key will ever come. The first idle wait that it
  // ends notices it, and later waits are no longer woken by it (they would
  // return at once for ever and spin); ReadKey does not wait.
  close(p[1]);
  machine::Idle(0.3);
  if (SecondsOf([] { machine::Idle(0.3); }) < 0.25) return 5;
  if (keyboard::KeyPressed()) return 6;
  if (keyboard::ReadKey() != 0) return 7;
  return 0;
}

TEST(KeyboardStdin, PipeBytesEndOfInputAndWakingIdle) { EXPECT_IN_CHILD(PipeChild); }

bool Canonical() {
  termios t;
  return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

int TerminalChild() {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 90;
  dup2(slave, STDIN_FILENO);
  keyboard::UseScriptedKeys(false);
  if (!Canonical()) return 91;
  if (keyboard::KeyPressed()) return 1;
  if (Canonical()) return 2;  // raw mode from the first use
  // Cursor keys and function keys arrive as escape sequences; they become the
  // PC's extended codes so that none is taken for Escape. A lone ESC is 27.
  const std::string typed = "\x1b[A\x1bq\x7f\x1b[5~\x1bOP\r";
  if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return 92;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return 93;
  const std::vector<int> expected = {0, 72, 27, 'q', 8, 0, 73, 0, 59, 13};
  for (int key : expected)
    if (keyboard::ReadKey() != key) return 3;
  // Around a child program the terminal is in its usual mode.
  keyboard::Suspend();
  if (!Canonical()) return 4;
  keyboard::Resume();
  if (Canonical()) return 5;
  machine::screen::detail::RestoreTerminal();
  if (!Canonical()) return 6;
  return 0;
}

TEST(KeyboardStdin, TerminalInRawModeWithPcKeyCodes) { EXPECT_IN_CHILD(TerminalChild); }

}  // namespace
