/*
 * Draws through the console window routines and reads the result back from the emulated video
 * memory, cell by cell. The fixture clears PALVO_VIDEO, resets the screen and runs ScreenInit
 * before each of its tests, so that cells() reads the segment VideoBase names. The monochrome test
 * works outside the fixture and changes the same process-wide state, so it puts the colour setup
 * back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "console/windows.h"
#include "machine/screen/screen.h"

namespace {

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PALVO_VIDEO");
    machine::screen::Reset();
    machine::screen::StartCapture();
    ScreenInit();
  }
  uint16_t* cells() { return machine::screen::CellMemory(VideoBase); }
  // Columns and rows count from 1 on an 80-column screen, so (1, 2) is cell 80. The low byte of a
  // cell is the character, the high byte the attribute.
  uint8_t Char(int col, int row) { return cells()[(row - 1) * 80 + col - 1] & 0xFF; }
  uint8_t Attr(int col, int row) { return cells()[(row - 1) * 80 + col - 1] >> 8; }
};

TEST_F(WindowsTest, WriteAtWritesCellsAndWrapsToTheNextRow) {
  WriteAt(1, 1, 0x1E, "A");
  EXPECT_EQ(cells()[0], 0x1E41);
  WriteAt(80, 1, 0x07, "XY");
  EXPECT_EQ(Char(80, 1), 'X');
  EXPECT_EQ(Char(1, 2), 'Y');
  uint16_t before = cells()[500];
  WriteAt(1, 7, 0x07, "");
  EXPECT_EQ(cells()[500], before);
}

TEST_F(WindowsTest, DoubleBoxOfTheHangUpNotice) {
  // Width 15 and height 1 measure the inside, so the frame runs from column 31 to 47 and from row
  // 10 to 12.
  DrawBox(31, 10, 15, 1, 0x1F, 2);
  EXPECT_EQ(Char(31, 10), 0xC9);
  for (int c = 32; c <= 46; ++c) EXPECT_EQ(Char(c, 10), 0xCD);
  EXPECT_EQ(Char(47, 10), 0xBB);
  EXPECT_EQ(Char(31, 11), 0xBA);
  EXPECT_EQ(Char(40, 11), 0x20);
  EXPECT_EQ(Char(47, 11), 0xBA);
  EXPECT_EQ(Char(31, 12), 0xC8);
  EXPECT_EQ(Char(47, 12), 0xBC);
  EXPECT_EQ(Attr(31, 10), 0x1F);
  EXPECT_EQ(Char(48, 10), 0x20);  // nothing beyond the frame
}

TEST_F(WindowsTest, BoxStylesAndDegenerateSizes) {
  // Styles 6 to 8 fill the inside with the frame's own character; the others leave it blank.
  struct Case {
    uint8_t style, corner, fill;
  } cases[] = {{0, 0x20, 0x20}, {1, 0xDA, 0x20}, {3, 0xD5, 0x20}, {4, 0xD6, 0x20},
               {5, 0xDB, 0x20}, {6, 0xB0, 0xB0}, {7, 0xB1, 0xB1}, {8, 0xB2, 0xB2}};
  for (const Case& c : cases) {
    DrawBox(1, 1, 3, 1, 0x07, c.style);
    EXPECT_EQ(Char(1, 1), c.corner) << int(c.style);
    EXPECT_EQ(Char(2, 2), c.fill) << int(c.style);
  }
  DrawBox(10, 5, 4, 0, 0x07, 1);  // height 0: top and bottom on adjacent rows
  EXPECT_EQ(Char(10, 5), 0xDA);
  EXPECT_EQ(Char(10, 6), 0xC0);
  DrawBox(20, 5, 0, 1, 0x07, 1);  // width 0: just the ends
  EXPECT_EQ(Char(20, 5), 0xDA);
  EXPECT_EQ(Char(21, 5), 0xBF);
}

TEST_F(WindowsTest, RestoreBringsBackCellsCursorAttributeAndWindow) {
  machine::screen::Window(1, 1, 80, 20);
  machine::screen::SetTextAttr(0x17);
  machine::screen::Write("hello");
  ScreenSave(1);
  const uint16_t min = machine::screen::WindMin(), max = machine::screen::WindMax();
  const int x = machine::screen::WhereX(), y = machine::screen::WhereY();

  DrawBox(21, 10, 38, 2, 0x4F, 2);
  machine::screen::Window(5, 5, 30, 10);
  machine::screen::SetTextAttr(0x4E);
  // Thirty lines overflow the six-row window, so the restore also has to undo scrolling.
  for (int i = 0; i < 30; ++i) machine::screen::WriteLn("scrolling text");

  for (int round = 0; round < 2; ++round) {  // a slot can be restored twice
    ScreenRestore(1);
    EXPECT_EQ(0, memcmp(cells(), ScreenSlots[1].Cells, sizeof ScreenSlots[1].Cells));
    EXPECT_EQ(machine::screen::WhereX(), x);
    EXPECT_EQ(machine::screen::WhereY(), y);
    EXPECT_EQ(machine::screen::TextAttr(), 0x17);
    EXPECT_EQ(machine::screen::WindMin(), min);
    EXPECT_EQ(machine::screen::WindMax(), max);
    // The comparison with the slot would hold even if both had changed alike; this ties the cells
    // to the text written before the save.
    EXPECT_EQ(Char(1, 1), 'h');
  }
}

TEST(VideoSegment, MonochromeModeWritesToB000) {
  setenv("PALVO_VIDEO", "mono", 1);
  machine::screen::Reset();
  machine::screen::Init();
  ScreenInit();
  EXPECT_EQ(VideoBase, 0xB000);
  WriteAt(1, 1, 0x07, "M");
  EXPECT_EQ(machine::screen::CellMemory(0xB000)[0] & 0xFF, 'M');
  unsetenv("PALVO_VIDEO");
  machine::screen::Reset();
  machine::screen::Init();
  ScreenInit();
  EXPECT_EQ(VideoBase, 0xB800);
}
}  // namespace
