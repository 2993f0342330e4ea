// The transfer log's line for a file, and the console's line at its end: the
// rate comes from the file's time, or is shown as not measured.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hslink/report.h"

namespace hslink_test {
namespace {

hslink::FileReport Received(uint64_t size, double seconds) {
  hslink::FileReport r;
  r.status = 'H';
  r.size = size;
  r.moved = size;
  r.seconds = seconds;
  return r;
}

// A file stored in a moment (the receiver's time of a small file) has no
// rate that the log could show; it never stands in for the size.
TEST(ReportLine, RateIsMeasuredOrShownAsNotMeasured) {
  struct Case {
    uint64_t size;
    double seconds;
    const char* fields;
  };
  const Case cases[] = {
      {1234, 0.0, " size=1234 moved=1234 cps=- time=0.0"},
      {1234, 0.0004, " size=1234 moved=1234 cps=- time=0.0"},
      {1234, 0.049, " size=1234 moved=1234 cps=- time=0.0"},
      {1234, 0.05, " size=1234 moved=1234 cps=24680 time=0.1"},  // shows as 0.1 s: the rate is its own
      {24000, 10.0, " size=24000 moved=24000 cps=2400 time=10.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hslink::FormatLogLine(Received(c.size, c.seconds), "C:\\MAILWORK\\G0017077.123"),
              std::string("H C:\\MAILWORK\\G0017077.123") + c.fields)
        << c.seconds;
  }
}

TEST(ReportLine, ConsoleLeavesOutARateNotMeasured) {
  struct Case {
    double seconds;
    const char* said;
  };
  const Case cases[] = {
      {0.001, "Received C:\\MAILWORK\\G0017077.123, 1234 bytes\n"},
      {2.0, "Received C:\\MAILWORK\\G0017077.123, 1234 bytes, 617 cps\n"},
  };
  for (const Case& c : cases) {
    char buf[512] = {};
    FILE* out = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(out, nullptr);
    {
      hslink::Progress p(out, false);
      p.End(Received(1234, c.seconds), "C:\\MAILWORK\\G0017077.123");
      p.Flush();
    }
    fclose(out);
    EXPECT_EQ(std::string(buf), c.said) << c.seconds;
  }
}

}  // namespace
}  // namespace hslink_test
