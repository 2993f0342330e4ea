// What the screen prints: plain lines when standard output is not a
// terminal, ANSI drawing when it is (a pseudo-terminal here), and code page
// 437 drawn as UTF-8.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "host_files.h"
#include "machine/screen/cp437.h"
#include "machine/screen/screen.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/terminal.h"

namespace screen = machine::screen;

namespace {

// Puts `fd` in place of standard output (or `which`) for the lifetime of the object.
class StdoutTo {
 public:
  explicit StdoutTo(int fd, int which = STDOUT_FILENO) : which_(which) {
    std::fflush(stdout);
    saved_ = dup(which_);
    dup2(fd, which_);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved_, which_);
    close(saved_);
  }

 private:
  int which_;
  int saved_;
};

class ScreenOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PALVO_VIDEO");
    screen::Reset();
  }
  void TearDown() override { screen::Reset(); }
};

TEST_F(ScreenOutput, PlainLinesWhenStdoutIsNotATerminal) {
  char path[] = "/tmp/palvo-plain-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    StdoutTo redirect(fd);
    screen::Reset();  // looks at standard output afresh
    screen::Write("Name -> ");
    screen::WriteLn("\xC9\xCD\xBB ok");
    screen::WriteLn("x\ry\a");
    screen::CellMemory(0xB800)[0] = 0x1F41;  // a box: not shown
    screen::CellsChanged();
    screen::WriteLn("\x1b[2J\x01");  // control bytes come out as their glyphs, never as sequences
    screen::Write("open");
  }
  close(fd);
  const std::string content = testkit::ReadWholeFile(path);
  unlink(path);
  EXPECT_EQ(content, "Name -> \u2554\u2550\u2557 ok\nxy\n\u2190[2J\u263A\nopen");
}

// Lines for a program that reads them (a pipe) are held until this program
// waits, and then come in one write; a notice on standard error, read from
// the same pipe, still comes after the lines written before it.
TEST_F(ScreenOutput, PlainLinesComeOutWhenTheProgramWaitsAndBeforeANotice) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  auto drain = [&] {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  std::string before_wait, after_wait, with_notice;
  {
    StdoutTo out(pipe_fds[1]);
    StdoutTo err(pipe_fds[1], STDERR_FILENO);
    screen::Reset();
    for (int i = 0; i < 30; ++i) screen::WriteLn("Already exists [G00" + std::to_string(10 + i) + "045.123]");
    before_wait = drain();
    machine::Idle(0);
    after_wait = drain();
    screen::WriteLn("the line before");
    screen::Notice("a notice");
    with_notice = drain();
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(before_wait, "");
  EXPECT_EQ(std::count(after_wait.begin(), after_wait.end(), '\n'), 30) << after_wait;
  EXPECT_EQ(after_wait.rfind("Already exists [G0039045.123]\n"), after_wait.size() - 30) << after_wait;
  ASSERT_NE(with_notice.find("a notice"), std::string::npos) << with_notice;
  EXPECT_EQ(with_notice.rfind("the line before\n", 0), 0u) << with_notice;
}

// Reads the master side until `needle` has come, or five seconds have passed.
std::string ReadUntil(int master, const std::string& needle) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class ScreenTerminal : public ScreenOutput {
 protected:
  void SetUp() override {
    ScreenOutput::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    ScreenOutput::TearDown();
  }
  int master_ = -1, slave_ = -1;
};

// gtest reports failures on standard output, so the checks come after the
// terminal has been put back.
TEST_F(ScreenTerminal, DrawsChangedCellsWithColoursAndRestoresTheTerminal) {
  std::string first, second, third, last;
  {
    StdoutTo redirect(slave_);
    screen::Reset();
    screen::Write("Hi");
    first = ReadUntil(master_, "\x1b[1;3H");
    // Only what changed is drawn again; attribute 1Eh is yellow on blue.
    screen::SetTextAttr(0x1E);
    screen::Write("Y");
    second = ReadUntil(master_, "\x1b[1;4H");
    // Cells written directly appear after CellsChanged, in code page 437.
    screen::CellMemory(0xB800)[80] = 0xCFC9;  // bright white on red, blinking
    screen::CellMemory(0xB800)[81] = 0x4FCD;
    screen::CellsChanged();
    third = ReadUntil(master_, "\u2550");
    // At the end: attributes reset, cursor shown, autowrap back, and the
    // cursor below the last row that shows something (row 2).
    screen::detail::RestoreTerminal();
    last = ReadUntil(master_, "\x1b[3;1H");
  }
  EXPECT_NE(first.find("\x1b[?7l"), std::string::npos);  // no autowrap while drawing
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("\x1b[0;37;40mHi"), std::string::npos) << first;
  EXPECT_NE(second.find("\x1b[0;93;44mY"), std::string::npos) << second;
  EXPECT_EQ(second.find("Hi"), std::string::npos) << second;
  EXPECT_NE(third.find("\x1b[2;1H\x1b[0;97;41;5m\u2554\x1b[0;97;41m\u2550"), std::string::npos) << third;
  EXPECT_NE(last.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(last.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(last.find("\x1b[?7h"), std::string::npos);
  EXPECT_NE(last.find("\x1b[3;1H"), std::string::npos) << last;
}

TEST_F(ScreenTerminal, RepaintsEverythingWhenAChildProgramGivesTheTerminalBack) {
  std::string handed, during, back;
  {
    StdoutTo redirect(slave_);
    screen::Reset();
    screen::WriteLn("before the transfer");
    ReadUntil(master_, "\x1b[2;1H");
    machine::keyboard::Suspend();
    handed = ReadUntil(master_, "\x1b[?7h");
    screen::WriteLn("while away");  // kept in the cells, drawn on return
    machine::keyboard::Resume();
    back = ReadUntil(master_, "away");
    screen::detail::RestoreTerminal();
  }
  EXPECT_NE(handed.find("\x1b[?25h"), std::string::npos) << handed;
  EXPECT_NE(handed.find("\x1b[?7h"), std::string::npos) << handed;
  EXPECT_NE(back.find("\x1b[2J"), std::string::npos) << back;
  // Blanks are not drawn over a cleared terminal, so words come one by one.
  EXPECT_NE(back.find("\x1b[1;1H\x1b[0;37;40mbefore\x1b[1;8Hthe"), std::string::npos) << back;
  EXPECT_NE(back.find("\x1b[2;1Hwhile\x1b[2;7Haway"), std::string::npos) << back;
}

// A terminal smaller than the screen would scramble it: plain lines instead,
// and a notice on standard error that says why.
TEST_F(ScreenOutput, SmallTerminalGetsPlainLinesAndANotice) {
  winsize small{};
  small.ws_row = 20;
  small.ws_col = 60;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &small), 0);
  FILE* errors = tmpfile();
  std::string shown;
  {
    StdoutTo out(slave);
    StdoutTo err(fileno(errors), STDERR_FILENO);
    screen::Reset();
    screen::WriteLn("a plain line");
    shown = ReadUntil(master, "a plain line");
  }
  rewind(errors);
  char buf[256] = {};
  std::string notice = fgets(buf, sizeof buf, errors) ? buf : "";
  fclose(errors);
  close(master);
  close(slave);
  EXPECT_EQ(shown.find("\x1b["), std::string::npos) << shown;
  EXPECT_NE(shown.find("a plain line"), std::string::npos) << shown;
  EXPECT_NE(notice.find(": the terminal is smaller than 80x25: console lines are written as plain lines"),
            std::string::npos)
      << notice;
}

TEST(Cp437, HighHalfAgreesWithTheSystemCodePage) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter on this system";
  for (int code = 0x80; code <= 0xFF; ++code) {
    char in = static_cast<char>(code);
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    size_t in_left = 1, out_left = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &in_left, &outp, &out_left), static_cast<size_t>(-1)) << code;
    EXPECT_EQ(screen::Cp437ToUtf8(static_cast<uint8_t>(code)), std::string(out, outp)) << std::hex << code;
  }
  iconv_close(cd);
}

TEST(Cp437, LowCodesShowTheirPcGlyphs) {
  EXPECT_EQ(screen::Cp437ToUtf8(0x00), " ");
  EXPECT_EQ(screen::Cp437ToUtf8(0x01), "\u263A");
  EXPECT_EQ(screen::Cp437ToUtf8(0x1B), "\u2190");
  EXPECT_EQ(screen::Cp437ToUtf8(0x1F), "\u25BC");
  EXPECT_EQ(screen::Cp437ToUtf8('A'), "A");
  EXPECT_EQ(screen::Cp437ToUtf8(0x7F), "\u2302");
  EXPECT_EQ(screen::Cp437TextToUtf8("\xC9\xCD\xBB"), "\u2554\u2550\u2557");
}

}  // namespace
