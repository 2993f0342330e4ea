/*
 * Checks the console text helpers against tables of exact results, and the seconds-of-day clock
 * against a fake one. Literal inputs pin the edges: empty text, the limits of 32 bits and
 * midnight. Each clock test installs its local FakeClock with SetClock and hands back nullptr
 * before the object leaves scope.
 */
#include <gtest/gtest.h>

#include "console/text.h"
#include "machine/runtime/runtime.h"

TEST(TextToInt, AcceptsOnlyTheExactForm) {
  // Text that is refused gives 0. Leading spaces pass, but a tab or a trailing space does not. Hex
  // digits fill 32 bits, so $FFFFFFFF is -1.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},          {"  42", 42},        {"42 ", 0},   {"", 0},
      {"-7", -7},          {"+", 0},            {"+5", 5},    {"$1F", 31},
      {"$1f", 31},         {"-$10", -16},       {"$", 0},     {"-", 0},
      {"2147483647", 2147483647},               {"2147483648", 0},
      {"-2147483648", -2147483647 - 1},         {"-2147483649", 0},
      {"12a", 0},          {"$FFFFFFFF", -1},   {"$100000000", 0},
      {"$000000001", 1},   {"\t1", 0},          {"1 2", 0},   {"38400", 38400},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << "[" << c.text << "]";
}

TEST(TextHelpers, IntToTextZeroPadUpperRepeat) {
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(-12), "-12");
  EXPECT_EQ(IntToText(2147483647), "2147483647");
  EXPECT_EQ(ZeroPad("7", 2), "07");
  EXPECT_EQ(ZeroPad("123", 2), "123");
  EXPECT_EQ(ZeroPad("", 3), "000");
  EXPECT_EQ(ZeroPad("-5", 3), "0-5");
  EXPECT_EQ(UpperText("/h"), "/H");
  EXPECT_EQ(UpperText("ab1/\x82z"), "AB1/\x82Z");
  EXPECT_EQ(RepeatChar('x', 0), "");
  EXPECT_EQ(RepeatChar('=', 255), std::string(255, '='));
}

TEST(ClockSeconds, CountsSecondsOfDayWithHundredths) {
  machine::FakeClock clock({1993, 6, 15, 9, 59, 59, 99});
  machine::SetClock(&clock);
  EXPECT_DOUBLE_EQ(ClockSeconds(), 35999.99);
  clock.Advance(0.01);
  EXPECT_DOUBLE_EQ(ClockSeconds(), 36000.0);
  clock.Set({1993, 6, 15, 23, 59, 59, 99});
  EXPECT_DOUBLE_EQ(ClockSeconds(), 86399.99);
  clock.Advance(0.01);
  EXPECT_DOUBLE_EQ(ClockSeconds(), 0.0);
  machine::SetClock(nullptr);
}

TEST(ClockSeconds, WaitsAcrossMidnightMeasureTheRealTime) {
  machine::FakeClock clock({1993, 6, 15, 23, 59, 59, 50});
  machine::SetClock(&clock);
  SecondsOfDay start = ClockSeconds();
  clock.Advance(1.0);
  // The clock goes from 86399.5 to 0.5, so a plain subtraction would give -86399.
  EXPECT_NEAR(SecondsSince(start), 1.0, 0.005);
  EXPECT_EQ(machine::Now().day, 16);
  machine::SetClock(nullptr);
}
