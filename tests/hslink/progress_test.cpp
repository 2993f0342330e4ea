// The console's status line: bytes acknowledged each way, the rate of the
// last seconds and the time left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hslink/report.h"

namespace hslink_test {
namespace {

using hslink::Motion;
using hslink::Progress;

Motion File(const std::string& name, uint64_t size, uint64_t done, uint64_t total) {
  Motion m;
  m.active = true;
  m.name = name;
  m.size = size;
  m.done = done;
  m.total_done = total;
  return m;
}

TEST(ProgressLine, ShowsAcknowledgedBytesRateAndTimeLeft) {
  char buf[4096] = {};
  FILE* out = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(out, nullptr);
  Progress p(out, true);
  Motion idle;
  // Out: 2,400 bytes acknowledged in 10 s of a 12,000-byte file: 240 cps,
  // 9,600 bytes left = 40 s. In: nothing yet.
  p.Update(100, File("PKT.PKT", 12000, 0, 5000), idle);
  p.Update(110, File("PKT.PKT", 12000, 2400, 7400), idle);
  fclose(out);
  const std::string text(buf);
  const std::string last = text.substr(text.rfind('\r') + 1);
  EXPECT_NE(last.find("2400/11K"), std::string::npos) << last;  // 12,000 bytes: 11 KiB
  EXPECT_NE(last.find("20%"), std::string::npos) << last;
  EXPECT_NE(last.find("240 cps 0:40 left"), std::string::npos) << last;
  EXPECT_NE(last.find("in idle"), std::string::npos) << last;
}

}  // namespace
}  // namespace hslink_test
