// The text screen and keyboard of the stand-in PC.
//
// The machine keeps an 80x25 cell screen (character code page 437 in the low
// byte, attribute in the high byte) with a cursor, a text window and a text
// attribute. On a terminal it is drawn with ANSI sequences; when standard
// output is not a terminal, ordinary console output is written as plain text
// lines and direct cell writes (boxes) are not shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace machine::screen {

constexpr int kCols = 80;
constexpr int kRows = 25;
constexpr int kCells = kCols * kRows;

// Set up once at start: picks terminal or plain output, the video mode
// (PALVO_VIDEO=mono gives mode 7, else mode 3), puts the keyboard in raw mode
// and registers the terminal restore as a shutdown step (and with atexit).
// Safe to call more than once. Without it the output kind and the mode are
// found at their first use.
void Init();

// A line for whoever runs the program, on standard error as
// "<program>: <text>": what the console texts cannot say, such as a Linux
// path and the system's reason. While the screen is drawn on a terminal and
// standard error is a terminal too, notices wait until the terminal is
// restored at the end, so they never land inside the screen. A terminal
// smaller than 80x25 gets plain lines instead of the screen, with a notice.
void Notice(std::string_view text);

// Ordinary console output at the cursor: wraps at the window's right edge,
// scrolls within the window; CR and LF act as on the PC (BS steps left, BEL
// shows nothing, every other byte is a character). On a terminal the changed
// cells are drawn at once; otherwise the text goes to standard output as it
// is, without CR, BEL and BS, in UTF-8, and is flushed every time.
void Write(std::string_view text);
void WriteLn(std::string_view text = {});
void ClrScr();  // clears the window, cursor to its top-left

int WhereX();  // cursor column within the window, from 1
int WhereY();  // cursor row within the window, from 1
void GotoXY(int x, int y);
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);
// Window corners counted from 0: column in the low byte, row in the high byte.
uint16_t WindMin();
uint16_t WindMax();
// Sets the window from corners counted from 1 and puts the cursor at its top-left.
void Window(int x1, int y1, int x2, int y2);

uint8_t LastMode();  // the video mode found at start-up: 3 or 7
// The 2000 cells of the visible page when `segment` is the one the mode uses
// (B000h for mode 7, B800h otherwise); writes elsewhere land in a scratch area.
uint16_t* CellMemory(uint16_t segment);
// Tells the renderer that cells were written directly.
void CellsChanged();
// The BIOS video service, function 02h: place the cursor.
void BiosSetCursor(uint8_t page, uint8_t row, uint8_t col);

// Tests: collect ordinary console output instead of printing it: the text
// as standard output would get it, but in code page 437 bytes.
void StartCapture();
void StopCapture();
std::string Captured();                 // everything written, "\n" per line end
std::vector<std::string> CapturedLines();  // split at line ends; an open last line included
void ClearCaptured();
// Tests: power-on state (blank screen, full window, attribute 07h, mode 3).
// Capture stops; PALVO_VIDEO and the kind of standard output are looked at
// again at their next use.
void Reset();

}  // namespace machine::screen

namespace machine::keyboard {

// The keyboard is standard input: raw mode on a terminal, bytes of a pipe
// otherwise. Byte 27 is Escape.
// On a terminal, cursor and function keys give 0 and the PC's scan code, and
// Backspace gives 8; a pipe's bytes are keys as they stand.
bool KeyPressed();
// Waits for a key when none is waiting. Returns 0 at once when no key can
// come: standard input has ended, a scripted test has run out of keys, or a
// child program has the keyboard.
uint8_t ReadKey();
// Leaves raw mode while a child program runs, and takes it back afterwards.
void Suspend();
void Resume();
// Tests: keys that are waiting as if typed; stdin is not read while set.
// Switching scripted keys on or off empties the script.
void UseScriptedKeys(bool on);
void PushKeys(std::string_view keys);

}  // namespace machine::keyboard
