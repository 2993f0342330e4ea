/*
 * Converts 32-bit numbers to and from text, pads and cleans strings for display, and measures
 * elapsed time. The text helpers keep no state. The timing ones build on each other: SecondsSince
 * compares a start value with ClockSeconds, and IdleWithin turns what is left of the limit into
 * one bounded idle step.
 */
#include "console/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "machine/runtime/runtime.h"

std::string IntToText(int32_t value) { return std::to_string(value); }

int32_t TextToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i < text.size() && text[i] == '$') {
    ++i;
    if (i == text.size()) return 0;
    uint64_t value = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else return 0;
      if (value != 0 || digit != 0) ++significant;
      // Leading zeros do not count, so "$00000000FF" gives 255, while nine significant digits
      // exceed 32 bits and give 0. "$FFFFFFFF" fills the pattern and comes out as -1.
      if (significant > 8) return 0;
      value = value * 16 + static_cast<uint64_t>(digit);
    }
    uint32_t pattern = static_cast<uint32_t>(value);
    if (negative) pattern = 0u - pattern;
    return static_cast<int32_t>(pattern);
  }
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Stopping here keeps the 64-bit sum from overflowing on long input. 2147483648 itself must
    // pass, since it is valid once negated; the check after the sign rejects it when positive.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int32_t>(value);
}

std::string ZeroPad(std::string_view text, int width) {
  std::string out(text);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string RepeatChar(char ch, int count) { return std::string(count > 0 ? count : 0, ch); }

std::string ShownName(std::string_view name) {
  std::string shown(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

SecondsOfDay ClockSeconds() {
  machine::DateTime t = machine::Now();
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.hundredths / 100.0;
}

void IdleWithin(SecondsOfDay start, double limit) {
  double left = limit - SecondsSince(start) + 0.01;
  machine::Idle(std::clamp(left, 0.01, machine::kIdleQuantum));
}

double SecondsSince(SecondsOfDay start) {
  // From 86390 to a clock of 5 the difference is -86385, and adding a day gives 15. Whole days are
  // lost.
  double d = std::fmod(ClockSeconds() - start, 86400.0);
  if (d < 0) d += 86400.0;
  return d;
}
