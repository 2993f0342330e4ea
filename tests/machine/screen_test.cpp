// The cell screen: writing at the cursor, the window, scrolling, the
// cursor calls, the cell memory per video mode and the capture of output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "machine/screen/screen.h"

namespace screen = machine::screen;

namespace {

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PALVO_VIDEO");
    screen::Reset();
    screen::StartCapture();
  }
  void TearDown() override {
    unsetenv("PALVO_VIDEO");
    screen::Reset();
  }

  static uint16_t* Cells() { return screen::CellMemory(screen::LastMode() == 7 ? 0xB000 : 0xB800); }
  // Characters of row `row` (from 1), columns `from` to `to` (from 1).
  static std::string Text(int row, int from = 1, int to = screen::kCols) {
    std::string out;
    for (int col = from; col <= to; ++col) out += static_cast<char>(Cells()[(row - 1) * 80 + col - 1] & 0xFF);
    return out;
  }
  static uint8_t Attr(int row, int col) { return static_cast<uint8_t>(Cells()[(row - 1) * 80 + col - 1] >> 8); }
  static void Fill(uint16_t cell) {
    for (int i = 0; i < screen::kCells; ++i) Cells()[i] = cell;
    screen::CellsChanged();
  }
};

TEST_F(ScreenTest, PowerOnState) {
  EXPECT_EQ(screen::TextAttr(), 0x07);
  EXPECT_EQ(screen::LastMode(), 3);
  EXPECT_EQ(screen::WindMin(), 0x0000);
  EXPECT_EQ(screen::WindMax(), 0x184F);  // row 24, column 79
  EXPECT_EQ(screen::WhereX(), 1);
  EXPECT_EQ(screen::WhereY(), 1);
  EXPECT_EQ(Cells()[0], 0x0720);
  EXPECT_EQ(Cells()[screen::kCells - 1], 0x0720);
}

TEST_F(ScreenTest, WritesWrapAndScrollWithinTheWindow) {
  Fill(0x7023);  // '#' on grey everywhere, to see what the window leaves alone
  screen::Window(10, 5, 20, 7);  // 11 columns, 3 rows
  screen::SetTextAttr(0x1F);
  screen::ClrScr();
  screen::SetTextAttr(0x2E);
  screen::WriteLn("one");
  screen::WriteLn("two");
  screen::WriteLn("three");          // the line end scrolls "one" out
  screen::Write("0123456789ABCDE");  // 11 characters fill the row, the rest wraps and scrolls

  EXPECT_EQ(Text(5, 10, 20), "three      ");
  EXPECT_EQ(Text(6, 10, 20), "0123456789A");
  EXPECT_EQ(Text(7, 10, 20), "BCDE       ");
  EXPECT_EQ(screen::WhereX(), 5);
  EXPECT_EQ(screen::WhereY(), 3);
  // The rows scrolled in are blanks in the text attribute; scrolled rows
  // keep their cells.
  EXPECT_EQ(Attr(7, 20), 0x2E);
  EXPECT_EQ(Attr(5, 10), 0x2E);
  EXPECT_EQ(Attr(5, 15), 0x1F);
  // Nothing outside the window moved.
  for (int row : {4, 8}) EXPECT_EQ(Text(row), std::string(80, '#')) << row;
  for (int row = 5; row <= 7; ++row) {
    EXPECT_EQ(Text(row, 1, 9), std::string(9, '#')) << row;
    EXPECT_EQ(Text(row, 21, 80), std::string(60, '#')) << row;
    EXPECT_EQ(Attr(row, 21), 0x70) << row;
  }
}

TEST_F(ScreenTest, TheFullScreenScrollsAtItsBottom) {
  screen::WriteLn("top");
  screen::WriteLn("second");
  screen::GotoXY(1, 25);
  screen::Write("bottom");
  screen::WriteLn();
  EXPECT_EQ(Text(1, 1, 6), "second");
  EXPECT_EQ(Text(24, 1, 6), "bottom");
  EXPECT_EQ(Text(25), std::string(80, ' '));
  EXPECT_EQ(screen::WhereY(), 25);
  // A character in column 80 of the last row wraps and scrolls too.
  screen::GotoXY(80, 25);
  screen::Write("X");
  EXPECT_EQ(Text(24, 80, 80), "X");
  EXPECT_EQ(screen::WhereX(), 1);
  EXPECT_EQ(screen::WhereY(), 25);
}

TEST_F(ScreenTest, ControlCharactersActAsOnThePc) {
  screen::Write("abc\rX");  // CR: back to the window's left edge
  EXPECT_EQ(Text(1, 1, 3), "Xbc");
  screen::Write("\nY");  // LF: one row down, same column
  EXPECT_EQ(Text(2, 1, 3), " Y ");
  screen::Write("\b\bZ\a");  // BS moves left, stopping at the edge; BEL shows nothing
  EXPECT_EQ(Text(2, 1, 3), "ZY ");
  EXPECT_EQ(screen::WhereX(), 2);
  // Other control codes are characters (their glyphs).
  screen::Write("\x01\x1b");
  EXPECT_EQ(Cells()[81] & 0xFF, 0x01);
  EXPECT_EQ(Cells()[82] & 0xFF, 0x1B);
}

TEST_F(ScreenTest, ClrScrClearsOnlyTheWindow) {
  Fill(0x0723);
  screen::Window(2, 2, 4, 3);
  screen::SetTextAttr(0x4E);
  screen::Write("ab");
  screen::ClrScr();
  EXPECT_EQ(screen::WhereX(), 1);
  EXPECT_EQ(screen::WhereY(), 1);
  EXPECT_EQ(Text(1, 1, 5), "#####");
  EXPECT_EQ(Text(2, 1, 5), "#   #");
  EXPECT_EQ(Text(3, 1, 5), "#   #");
  EXPECT_EQ(Text(4, 1, 5), "#####");
  EXPECT_EQ(Attr(2, 2), 0x4E);
  EXPECT_EQ(Attr(2, 1), 0x07);
}

TEST_F(ScreenTest, CursorAndWindowCalls) {
  screen::Window(10, 5, 20, 7);
  EXPECT_EQ(screen::WindMin(), 0x0409);
  EXPECT_EQ(screen::WindMax(), 0x0613);
  EXPECT_EQ(screen::WhereX(), 1);
  EXPECT_EQ(screen::WhereY(), 1);
  screen::GotoXY(3, 2);
  screen::Write("Q");
  EXPECT_EQ(Text(6, 12, 12), "Q");
  // Places outside the window are ignored, as are crossed or off-screen corners.
  screen::GotoXY(12, 1);
  screen::GotoXY(1, 4);
  screen::GotoXY(0, 1);
  EXPECT_EQ(screen::WhereX(), 4);
  EXPECT_EQ(screen::WhereY(), 2);
  screen::Window(5, 5, 4, 6);
  screen::Window(1, 1, 81, 25);
  screen::Window(1, 0, 80, 25);
  EXPECT_EQ(screen::WindMin(), 0x0409);
  EXPECT_EQ(screen::WindMax(), 0x0613);

  // The BIOS call places the cursor on the whole screen, page 0 only.
  screen::Window(1, 1, 80, 25);
  screen::BiosSetCursor(0, 9, 39);
  EXPECT_EQ(screen::WhereX(), 40);
  EXPECT_EQ(screen::WhereY(), 10);
  screen::BiosSetCursor(1, 0, 0);
  EXPECT_EQ(screen::WhereX(), 40);
  screen::Write("B");
  EXPECT_EQ(Text(10, 40, 40), "B");
}

TEST_F(ScreenTest, CellMemoryIsTheSegmentOfTheVideoMode) {
  struct Case {
    const char* video;  // nullptr: unset
    uint8_t mode;
    uint16_t visible, other;
  } cases[] = {
      {nullptr, 3, 0xB800, 0xB000},
      {"colour", 3, 0xB800, 0xB000},
      {"mono", 7, 0xB000, 0xB800},
      {"MONO", 7, 0xB000, 0xB800},
  };
  for (const Case& c : cases) {
    if (c.video) setenv("PALVO_VIDEO", c.video, 1);
    else unsetenv("PALVO_VIDEO");
    screen::Reset();
    screen::StartCapture();
    EXPECT_EQ(screen::LastMode(), c.mode) << (c.video ? c.video : "unset");
    screen::Write("A");
    EXPECT_EQ(screen::CellMemory(c.visible)[0], 0x0741);
    EXPECT_NE(screen::CellMemory(c.other)[0], 0x0741);
    // Cells written in the visible segment are what the console writes over.
    screen::CellMemory(c.visible)[1] = 0x1E42;
    screen::CellMemory(c.other)[2] = 0x1E43;
    screen::Write("Z");
    EXPECT_EQ(screen::CellMemory(c.visible)[1], 0x075A);
    EXPECT_EQ(screen::CellMemory(c.visible)[2], 0x0720);
  }
}

TEST_F(ScreenTest, CaptureRecordsTheOrdinaryOutputAsLines) {
  screen::Write("abc");
  screen::WriteLn("def\r");
  screen::WriteLn();
  Cells()[500] = 0x1F41;  // direct cell writes are not console output
  screen::CellsChanged();
  screen::Write("open \xC9");
  EXPECT_EQ(screen::Captured(), "abcdef\n\nopen \xC9");
  EXPECT_EQ(screen::CapturedLines(), (std::vector<std::string>{"abcdef", "", "open \xC9"}));
  EXPECT_EQ(Text(1, 1, 6), "abcdef");  // the screen is written all the same
  screen::WriteLn();
  EXPECT_EQ(screen::CapturedLines(), (std::vector<std::string>{"abcdef", "", "open \xC9"}));
  screen::ClearCaptured();
  EXPECT_EQ(screen::Captured(), "");
  EXPECT_TRUE(screen::CapturedLines().empty());
  screen::WriteLn("again");
  EXPECT_EQ(screen::CapturedLines(), (std::vector<std::string>{"again"}));
}

}  // namespace
