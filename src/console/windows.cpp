/*
 * Draws text and framed boxes straight into the text screen's cell memory, and saves or restores a
 * whole screen with its cursor, attribute and window. ScreenInit has to run first, because the
 * cell memory is found through VideoBase. DrawBox does its output through WriteAt, and both
 * WriteAt and ScreenRestore call CellsChanged after touching the cells directly.
 */
#include "console/windows.h"

#include <cstring>

#include "console/text.h"
#include "machine/screen/screen.h"

uint16_t VideoBase = 0;
ScreenSlot ScreenSlots[3];

namespace {

struct BoxStyle {
  uint8_t top_left, top_right, bottom_left, bottom_right, vertical, horizontal, fill;
};

constexpr BoxStyle BoxStyles[9] = {
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // all blanks
    {0xDA, 0xBF, 0xC0, 0xD9, 0xB3, 0xC4, 0x20},  // single line
    {0xC9, 0xBB, 0xC8, 0xBC, 0xBA, 0xCD, 0x20},  // double line
    {0xD5, 0xB8, 0xD4, 0xBE, 0xB3, 0xCD, 0x20},  // double horizontal, single vertical
    {0xD6, 0xB7, 0xD3, 0xBD, 0xBA, 0xC4, 0x20},  // single horizontal, double vertical
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0x20},  // solid block frame
    {0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0},  // light shade
    {0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1},  // medium shade
    {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2},  // dark shade
};

uint16_t* Cells() { return machine::screen::CellMemory(VideoBase); }

std::string Chr(uint8_t c) { return std::string(1, static_cast<char>(c)); }

}  // namespace

// Video mode 7 is monochrome text, whose buffer lies at segment B000; color text modes use B800.
void ScreenInit() { VideoBase = machine::screen::LastMode() == 7 ? 0xB000 : 0xB800; }

// The slot indexes the array unchecked, so it must be 0 to 2. A second save to the same slot
// overwrites the first.
void ScreenSave(uint8_t slot) {
  ScreenSlot& s = ScreenSlots[slot];
  s.CursorColumn = static_cast<uint16_t>(machine::screen::WhereX());
  s.CursorRow = static_cast<uint16_t>(machine::screen::WhereY());
  s.TextAttribute = machine::screen::TextAttr();
  s.WindowTopLeft = machine::screen::WindMin();
  s.WindowBottomRight = machine::screen::WindMax();
  std::memcpy(s.Cells, Cells(), sizeof s.Cells);
}

void ScreenRestore(uint8_t slot) {
  const ScreenSlot& s = ScreenSlots[slot];
  // Each saved corner packs a zero-based column in the low byte and row in the high byte, while
  // Window counts from 1: 0x184F becomes column 80, row 25.
  machine::screen::Window((s.WindowTopLeft & 0xFF) + 1, (s.WindowTopLeft >> 8) + 1,
                          (s.WindowBottomRight & 0xFF) + 1, (s.WindowBottomRight >> 8) + 1);
  SetCursor(static_cast<uint8_t>(s.CursorColumn), static_cast<uint8_t>(s.CursorRow));
  machine::screen::GotoXY(s.CursorColumn, s.CursorRow);
  machine::screen::SetTextAttr(static_cast<uint8_t>(s.TextAttribute & 0xFF));
  std::memcpy(Cells(), s.Cells, sizeof s.Cells);
  machine::screen::CellsChanged();
}

void SetCursor(uint8_t column, uint8_t row) {
  machine::screen::BiosSetCursor(0, static_cast<uint8_t>(row - 1), static_cast<uint8_t>(column - 1));
}

void WriteAt(uint8_t column, uint8_t row, uint8_t attribute, std::string_view text) {
  uint16_t* cells = Cells();
  int cell = (row - 1) * machine::screen::kCols + (column - 1);
  // Unsigned characters matter here: a sign-extended code above 0x7F would overwrite the attribute
  // in the high byte. Attribute 0x1F with "A" stores 0x1F41.
  for (unsigned char c : text) {
    // Cells off the screen are skipped but still counted, so the visible rest of a text keeps its
    // place. Text too long for its row runs on into the next.
    if (cell >= 0 && cell < machine::screen::kCells) cells[cell] = static_cast<uint16_t>(attribute << 8 | c);
    ++cell;
  }
  machine::screen::CellsChanged();
}

// Width and height measure the inside; the frame adds two to each, so 10 by 3 covers 12 columns
// and 5 rows. The style must be 0 to 8.
void DrawBox(uint8_t column, uint8_t row, uint8_t width, uint8_t height, uint8_t attribute,
             uint8_t style) {
  const BoxStyle& b = BoxStyles[style];
  WriteAt(column, row, attribute,
          Chr(b.top_left) + RepeatChar(static_cast<char>(b.horizontal), width) + Chr(b.top_right));
  for (int i = 1; i <= height; ++i)
    WriteAt(column, static_cast<uint8_t>(row + i), attribute,
            Chr(b.vertical) + RepeatChar(static_cast<char>(b.fill), width) + Chr(b.vertical));
  WriteAt(column, static_cast<uint8_t>(row + height + 1), attribute,
          Chr(b.bottom_left) + RepeatChar(static_cast<char>(b.horizontal), width) + Chr(b.bottom_right));
}
