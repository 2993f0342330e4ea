// Text and time helpers: decimal conversion both ways, zero padding,
// upper-casing, repeated characters and the seconds-of-day clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string IntToText(int32_t value);
// 0 for anything that is not exactly [blanks][sign](digits | $hexdigits).
int32_t TextToInt(std::string_view text);
std::string ZeroPad(std::string_view text, int width);
std::string UpperText(std::string_view text);
std::string RepeatChar(char ch, int count);
// A text from the line as it may be shown and logged: control characters
// become "?", so a remote cannot break or forge console and log lines.
std::string ShownName(std::string_view name);

// Seconds since midnight with hundredths, from the machine clock.
using SecondsOfDay = double;
SecondsOfDay ClockSeconds();
// The time that really passed since `start`, also across midnight
// (differences are taken modulo a day).
double SecondsSince(SecondsOfDay start);
// One idle step of a wait whose limit lies `limit` seconds after `start`:
// returns when a byte is stored or a key comes, after the machine's idle
// quantum, or once the limit is just past (by the clock's hundredth), so a
// timed wait neither spins nor overshoots its limit.
void IdleWithin(SecondsOfDay start, double limit);
