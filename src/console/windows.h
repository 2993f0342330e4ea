// Saved screens, framed boxes and direct writes into the text screen's cells.
#pragma once

#include <cstdint>
#include <string_view>

struct ScreenSlot {
  uint16_t Cells[2000];
  uint16_t CursorColumn;
  uint16_t CursorRow;
  uint16_t TextAttribute;
  uint16_t WindowTopLeft;
  uint16_t WindowBottomRight;
};

extern uint16_t VideoBase;
extern ScreenSlot ScreenSlots[3];  // slots 1 and 2 are used

void ScreenInit();
void ScreenSave(uint8_t slot);
void ScreenRestore(uint8_t slot);
void DrawBox(uint8_t column, uint8_t row, uint8_t width, uint8_t height, uint8_t attribute,
             uint8_t style);
void WriteAt(uint8_t column, uint8_t row, uint8_t attribute, std::string_view text);
void SetCursor(uint8_t column, uint8_t row);
