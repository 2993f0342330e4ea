// Two engines joined in memory, on a fake clock: the limits are seen
// without waiting for them.
#include "hslink/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <functional>
#include <memory>

#include "engine_line.h"
#include "linesim.h"

#include "hslink_fixture.h"
#include "machine/runtime/runtime.h"

namespace hslink_test {
namespace {

using hslink::Engine;
using hslink::EngineConfig;
using hslink::FileReport;
using hslink::LineSimDirection;
using hslink::LineTiming;
using hslink::ReceiveStore;
using hslink::SendItem;

struct Side {
  std::unique_ptr<ReceiveStore> store;
  std::unique_ptr<Engine> engine;
  std::vector<FileReport> reports;
  double ended_at = -1;
};

class EngineTest : public HslinkTest {
 protected:
  void Make(Side* s, const std::string& dir, std::vector<SendItem> items, EngineConfig cfg = {}) {
    MakeDir(dir);
    s->store = std::make_unique<ReceiveStore>(Host(dir), true, false);
    std::string err;
    ASSERT_TRUE(s->store->Open(&err, time(nullptr), nullptr)) << err;
    s->engine = std::make_unique<Engine>(cfg, std::move(items), s->store.get());
    s->engine->on_report = [s](const FileReport& r) { s->reports.push_back(r); };
  }
  SendItem Item(const std::string& name, const std::string& data) {
    static int n = 0;
    const std::string rel = "SRC" + std::to_string(++n);
    WriteFile(rel, data);
    return SendItem{"C:\\" + rel, Host(rel), name};
  }
  // Moves bytes between the two until both have ended or `limit` seconds of
  // fake time have passed. `line(dir, bytes)` may change or drop bytes
  // (dir 0: a to b); `b_alive` says whether b runs at all yet.
  void Run(Side* a, Side* b, double limit, std::function<void(int, std::string*)> line = nullptr,
           std::function<bool(double)> b_alive = nullptr) {
    machine::FakeClock clock;
    a->engine->Start(clock.Elapsed());
    bool b_started = false;
    while (clock.Elapsed() < limit) {
      const double now = clock.Elapsed();
      const bool b_on = !b_alive || b_alive(now);
      if (b_on && !b_started) {
        b->engine->Start(now);
        b_started = true;
      }
      a->engine->Tick(now);
      if (b_started) b->engine->Tick(now);
      for (Side* s : {a, b})
        if (s->engine->Finished() && s->ended_at < 0 && (s == a || b_started)) s->ended_at = now;
      if (a->engine->Finished() && (!b_started || b->engine->Finished())) break;
      bool moved = false;
      for (int dir = 0; dir < 2; ++dir) {
        Side* from = dir == 0 ? a : b;
        Side* to = dir == 0 ? b : a;
        if (from == b && !b_started) continue;
        iovec iov[64];
        const size_t n = from->engine->Gather(iov, 64, 1 << 20, now);
        std::string bytes;
        for (size_t i = 0; i < n; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
        from->engine->Sent(bytes.size(), now);
        if (bytes.empty()) continue;
        moved = true;
        if (line) line(dir, &bytes);
        const bool receiver_on = to == a || b_started;
        if (receiver_on && !bytes.empty())
          to->engine->Input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
      }
      if (!moved) {
        double next = a->engine->NextDeadline();
        if (b_started) next = std::min(next, b->engine->NextDeadline());
        clock.Advance(std::clamp(next - now, 0.01, 1.0));
      } else {
        clock.Advance(0.001);
      }
    }
  }
  // The two on a serial line of the simulator's timing, both ways alike, on
  // the fake clock: each side writes what the line takes. `hold(dir, now)`
  // may keep bytes from arriving for a while (the line keeps their order).
  // Returns the fake time both took.
  double RunOnLine(Side* a, Side* b, const LineSimDirection& line, double limit,
                   std::function<bool(int, double)> hold = nullptr) {
    return testkit::RunEnginesOnLine(*a->engine, *b->engine, line, line, limit, hold);
  }
  static const FileReport* Find(const Side& s, const std::string& name) {
    for (const auto& r : s.reports)
      if (r.name == name) return &r;
    return nullptr;
  }
};

// Names that try to leave the receive directory, name a drive or a device,
// run long or hold spaces and control characters become plain 8.3 names
// inside it.
TEST_F(EngineTest, HostileNamesAreStoredSafely) {
  const std::string data = Pattern(3000, 1);
  struct Case {
    std::string sent, stored;
  };
  const std::vector<Case> cases = {
      {"..\\..\\X", "X"},
      {"C:\\AUTOEXEC.BAT", "AUTOEXEC.BAT"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "ABCDEFGH"},
      {"MY FILE.TXT", "MY_FILE.TXT"},
      {"../../etc/passwd", "PASSWD"},
      {std::string("BAD\x01\nNAME.T\tX", 13), "BAD__NAM.T_X"},
      {"..", "NONAME"},
      {"archive.tar.gz", "ARCHIVE_.GZ"},
      {"lower.txt", "LOWER.TXT"},
      {"con.txt", "CON_.TXT"},
  };
  std::vector<SendItem> items;
  for (const auto& c : cases) items.push_back(Item(c.sent, data));
  Side a, b;
  Make(&a, "AOUT", items);
  Make(&b, "RECV", {});
  Run(&a, &b, 60);
  ASSERT_TRUE(a.engine->Finished());
  ASSERT_TRUE(b.engine->Finished());
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.push_back(c.stored);
    const FileReport* r = Find(b, c.stored);
    ASSERT_NE(r, nullptr) << c.stored;
    EXPECT_EQ(r->status, 'H');
    EXPECT_EQ(ReadWholeFile(Host("RECV/" + c.stored)), data);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(Host("RECV")), want);
  // Nothing was written outside the receive directory.
  EXPECT_FALSE(HostFileExists(Host("X")));
  EXPECT_FALSE(HostFileExists(Host("AUTOEXEC.BAT")));
}

// The other side never comes: the start gives up at its limit and every
// listed file is reported unsent.
TEST_F(EngineTest, NoAnswerEndsAtTheStartLimit) {
  EngineConfig cfg;
  cfg.start_limit = 30;
  Side a, b;
  Make(&a, "AOUT", {Item("ONE.PKT", "1"), Item("TWO.PKT", "2")}, cfg);
  Make(&b, "RECV", {});
  Run(&a, &b, 100, nullptr, [](double) { return false; });
  ASSERT_TRUE(a.engine->Finished());
  EXPECT_TRUE(a.engine->Lost());
  EXPECT_NEAR(a.ended_at, 30, 0.6);
  ASSERT_EQ(a.reports.size(), 2u);
  for (const auto& r : a.reports) EXPECT_EQ(r.status, 'l');
}

// The other side starts late and its first bytes are lost: the hellos are
// repeated until the two meet.
TEST_F(EngineTest, LateStartAndLostFirstBytesStillConnect) {
  Side a, b;
  Make(&a, "AOUT", {Item("ONE.PKT", Pattern(10000, 3))});
  Make(&b, "RECV", {Item("TWO.PKT", Pattern(5000, 4))});
  int eaten = 0;
  Run(&a, &b, 60,
      [&](int dir, std::string* bytes) {
        if (dir == 1 && eaten < 30) {  // b's first hello goes partly missing
          const size_t n = std::min<size_t>(bytes->size(), 30 - eaten);
          bytes->erase(0, n);
          eaten += static_cast<int>(n);
        }
      },
      [](double now) { return now >= 3.0; });
  ASSERT_TRUE(a.engine->Finished());
  ASSERT_TRUE(b.engine->Finished());
  EXPECT_TRUE(a.engine->AllOk());
  EXPECT_TRUE(b.engine->AllOk());
  EXPECT_EQ(ReadWholeFile(Host("RECV/ONE.PKT")), Pattern(10000, 3));
  EXPECT_EQ(ReadWholeFile(Host("AOUT/TWO.PKT")), Pattern(5000, 4));
}

// The line goes dead in the middle of a file: both ends stop at the idle
// limit, report the file lost on both sides, and leave no file behind but
// the part received, kept under the file's partial name for the next call.
TEST_F(EngineTest, DeadLineEndsAtTheIdleLimit) {
  EngineConfig cfg;
  cfg.idle_limit = 60;
  Side a, b;
  Make(&a, "AOUT", {Item("BIG.BIN", Pattern(1 << 20, 5)), Item("LATER.BIN", "x")}, cfg);
  Make(&b, "RECV", {}, cfg);
  // The line goes dead, both ways, after it has carried 300,000 bytes.
  size_t carried = 0;
  Run(&a, &b, 500, [&](int, std::string* bytes) {
    constexpr size_t kDeadAfter = 300000;
    bytes->resize(std::min(bytes->size(), kDeadAfter - carried));
    carried += bytes->size();
  });
  ASSERT_TRUE(a.engine->Finished());
  ASSERT_TRUE(b.engine->Finished());
  EXPECT_TRUE(a.engine->Lost());
  EXPECT_TRUE(b.engine->Lost());
  EXPECT_LT(a.ended_at, 62);
  EXPECT_LT(b.ended_at, 62);
  ASSERT_NE(Find(a, "BIG.BIN"), nullptr);
  EXPECT_EQ(Find(a, "BIG.BIN")->status, 'l');
  EXPECT_EQ(Find(a, "LATER.BIN")->status, 'l');
  ASSERT_NE(Find(b, "BIG.BIN"), nullptr);
  EXPECT_EQ(Find(b, "BIG.BIN")->status, 'L');
  b.engine.reset();  // the partial is closed when the transfer ends
  const auto names = ListDir(Host("RECV/.palvo"));  // the partial and its identity file
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind(hslink::kPartialPrefix, 0), 0u) << names[1];
  EXPECT_EQ(names[0], hslink::IdentityName(names[1]));
  const std::string held = ReadWholeFile(Host("RECV/.palvo/" + names[1]));
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(held, Pattern(1 << 20, 5).substr(0, held.size()));
}

// A frame lost on the way is sent again and the file arrives whole; the
// receiver holds the frames after the gap meanwhile.
TEST_F(EngineTest, LostFrameIsSentAgain) {
  Side a, b;
  Make(&a, "AOUT", {Item("DATA.BIN", Pattern(200000, 6))});
  Make(&b, "RECV", {});
  bool knocked = false;
  Run(&a, &b, 60, [&](int dir, std::string* bytes) {
    // Knock a piece out of the first big batch a sends.
    if (dir == 0 && !knocked && bytes->size() > 30000) {
      bytes->erase(20000, 8000);
      knocked = true;
    }
  });
  EXPECT_TRUE(knocked);
  ASSERT_TRUE(a.engine->Finished());
  EXPECT_TRUE(a.engine->AllOk());
  EXPECT_EQ(ReadWholeFile(Host("RECV/DATA.BIN")), Pattern(200000, 6));
  EXPECT_GT(a.engine->stats().frames_resent, 0u);
}

// A clean line, however slow or deeply buffered, carries every frame once:
// no time-out fires while acknowledgements wait behind the data queued both
// ways, and the line is used to the full. Both ends time a file alike.
TEST_F(EngineTest, CleanSlowOrBufferedLineSendsNothingTwice) {
  struct Case {
    double bits_per_second;
    size_t queue;
    size_t bytes;  // each way
  };
  const Case cases[] = {
      {2400, 0, 40000}, {2400, 32768, 200000}, {9600, 32768, 300000}, {38400, 32768, 800000}, {9600, 0, 160000},
  };
  constexpr double kDelay = 0.05;
  constexpr double kBitsPerByte = 10;
  constexpr double kLeastLineUse = 0.95;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits_per_second) + " bit/s, " + std::to_string(c.queue) + " bytes queued");
    const std::string suffix = std::to_string(++n);
    const std::string there = Pattern(c.bytes, 20 + n), back = Pattern(c.bytes, 40 + n);
    EngineConfig cfg;
    cfg.line_rate = c.bits_per_second / kBitsPerByte;
    Side a, b;
    Make(&a, "AIN" + suffix, {Item("THERE.BIN", there)}, cfg);
    Make(&b, "BIN" + suffix, {Item("BACK.BIN", back)}, cfg);
    LineSimDirection line;
    line.rate = c.bits_per_second / kBitsPerByte;
    line.delay = kDelay;
    line.queue = c.queue;
    const double took = RunOnLine(&a, &b, line, 5000);
    ASSERT_TRUE(a.engine->Finished());
    ASSERT_TRUE(b.engine->Finished());
    EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
    EXPECT_TRUE(b.engine->AllOk()) << b.engine->EndReason();
    EXPECT_TRUE(ReadWholeFile(Host("BIN" + suffix + "/THERE.BIN")) == there);
    EXPECT_TRUE(ReadWholeFile(Host("AIN" + suffix + "/BACK.BIN")) == back);
    for (const Side* s : {&a, &b}) {
      EXPECT_EQ(s->engine->stats().frames_resent, 0u);
      EXPECT_EQ(s->engine->stats().timeouts, 0u);
      // Framing and acknowledgements cost at most 3 % on the wire.
      EXPECT_LE(static_cast<double>(s->engine->stats().bytes_sent), 1.03 * static_cast<double>(c.bytes));
    }
    // Each way the payload crosses at nearly the line's rate (the benchmark
    // judges the goal on the real line simulator).
    EXPECT_GE(static_cast<double>(c.bytes) / line.rate / took, kLeastLineUse);
    // The two ends' times of a file agree (the sender's runs from its first
    // byte sent to the result, the receiver's from its first byte to its last).
    const FileReport* sent = Find(a, "THERE.BIN");
    const FileReport* got = Find(b, "THERE.BIN");
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_NEAR(sent->seconds, got->seconds, 0.03 * got->seconds);
  }
}

// A line that stops delivering for a while (a modem retraining) makes the
// oldest frame time out and go again; the acknowledgement that follows is
// its first copy's, and the frames sent between the two copies are not
// taken for lost: only the frames that timed out go twice.
TEST_F(EngineTest, AckOfTheFirstCopyIsNoSignOfLoss) {
  EngineConfig cfg;
  cfg.line_rate = 3840;
  Side a, b;
  const std::string data = Pattern(300000, 60);
  Make(&a, "AOUT", {Item("DATA.BIN", data)}, cfg);
  Make(&b, "RECV", {}, cfg);
  LineSimDirection line;
  line.rate = 3840;
  line.delay = 0.05;
  line.queue = 16384;
  constexpr double kStallFrom = 20, kStallTo = 50;
  RunOnLine(&a, &b, line, 2000, [&](int dir, double now) { return dir == 0 && now >= kStallFrom && now < kStallTo; });
  ASSERT_TRUE(a.engine->Finished());
  EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
  EXPECT_TRUE(ReadWholeFile(Host("RECV/DATA.BIN")) == data);
  const auto st = a.engine->stats();
  EXPECT_GT(st.timeouts, 0u);
  EXPECT_EQ(st.frames_resent, st.timeouts);
}

// Small files stream one after another: between two of them the wire
// carries fewer than 64 bytes beyond their data (end, file and the next data
// message's head, with the frames' share), on a fast line with large frames
// and on a slow one whose frames hold the -s block, and no file waits for a
// round trip. A side of version 2 is sent the fixed-size messages (70 bytes
// between files) and stores every file alike.
TEST_F(EngineTest, SmallFilesStreamWithFewBytesBetweenThem) {
  struct Case {
    const char* what;
    size_t count, size;
    double bits_per_second;  // 0: the instant line
    uint8_t receiver_version;
    double least_between, most_between;  // wire bytes a file beyond its data
  };
  const Case cases[] = {
      {"2 KiB files, fast line", 300, 2048, 0, hslink::kProtocolVersion, 0, 64},
      {"100-byte files, fast line", 1000, 100, 0, hslink::kProtocolVersion, 0, 64},
      {"2 KiB files, 38400 bit/s", 100, 2048, 38400, hslink::kProtocolVersion, 0, 64},
      {"2 KiB files to a side of version 2", 300, 2048, 0, 2, 70, 100},
  };
  constexpr double kDelay = 0.05;
  constexpr double kBitsPerByte = 10;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string suffix = std::to_string(++n);
    std::vector<SendItem> items;
    std::vector<std::string> data;
    for (size_t i = 0; i < c.count; ++i) {
      char name[32];  // the numbers stay below 10^7: eight characters and ".DAT"
      snprintf(name, sizeof name, "F%07zu.DAT", i);
      data.push_back(Pattern(c.size, static_cast<uint32_t>(100 * n + i)));
      items.push_back(Item(name, data.back()));
    }
    EngineConfig sender, receiver;
    receiver.version = c.receiver_version;
    if (c.bits_per_second > 0) sender.line_rate = receiver.line_rate = c.bits_per_second / kBitsPerByte;
    Side a, b;
    Make(&a, "AOUT" + suffix, std::move(items), sender);
    Make(&b, "RECV" + suffix, {}, receiver);
    double took = 0;
    LineSimDirection line;
    if (c.bits_per_second > 0) {
      line.rate = c.bits_per_second / kBitsPerByte;
      line.delay = kDelay;
      took = RunOnLine(&a, &b, line, 5000);
    } else {
      Run(&a, &b, 600);
    }
    ASSERT_TRUE(a.engine->Finished());
    EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
    EXPECT_EQ(a.reports.size(), c.count);
    for (size_t i = 0; i < c.count; i += c.count / 10) {
      char name[32];  // the numbers stay below 10^7: eight characters and ".DAT"
      snprintf(name, sizeof name, "F%07zu.DAT", i);
      EXPECT_TRUE(ReadWholeFile(Host("RECV" + suffix + "/" + name)) == data[i]) << name;
    }
    const double sent = static_cast<double>(a.engine->stats().bytes_sent);
    const double between = (sent - static_cast<double>(c.count * c.size)) / static_cast<double>(c.count);
    EXPECT_GE(between, c.least_between);
    EXPECT_LT(between, c.most_between);
    // Without a round trip a file the whole takes the time its bytes take
    // on the line, and the last result's way back.
    if (c.bits_per_second > 0) {
      EXPECT_LT(took, sent / line.rate + 1.0);
    }
  }
}

// On a fast line frames grow past the -s block up to the largest payload;
// on a slow line they hold the block.
TEST_F(EngineTest, FramesGrowWithTheLinesSpeed) {
  constexpr size_t kSize = 4 << 20;
  const std::string data = Pattern(kSize, 70);
  Side a, b;
  Make(&a, "AOUT", {Item("DATA.BIN", data)});
  Make(&b, "RECV", {});
  Run(&a, &b, 600);
  ASSERT_TRUE(a.engine->Finished());
  EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
  EXPECT_TRUE(ReadWholeFile(Host("RECV/DATA.BIN")) == data);
  const EngineConfig defaults;
  // Most of the file in frames of the largest payload.
  EXPECT_LT(a.engine->stats().frames_sent, kSize / hslink::kMaxPayload + kSize / 4 / defaults.block);
}

}  // namespace
}  // namespace hslink_test

namespace hslink_test {
namespace {

using hslink::FrameSizer;

// Frames of one type in a byte stream (their headers' CRCs checked).
size_t FramesOfType(const std::string& bytes, uint8_t type) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = 0;
  for (size_t i = 0; i + hslink::kHeaderSize <= bytes.size(); ++i)
    if (std::memcmp(p + i, hslink::kMagic, 4) == 0 && p[i + 4] == type &&
        hslink::LoadU32(p + i + 20) == hslink::Crc32(p + i, 20))
      ++n;
  return n;
}

// The payload follows the fate of the frames: small at first and grown fast
// on a clean line, near the best for the error rate on a noisy one (about
// 190 bytes at one error in 10,000 bits, with 35 bytes of framing), at once
// smaller after a loss, slowly back up on a clean stretch.
TEST(FrameSizer, FollowsTheLinesErrorRate) {
  constexpr size_t kOverhead = 35, kCeiling = 4175;
  FrameSizer s(kOverhead);
  EXPECT_EQ(s.Payload(kCeiling), FrameSizer::kFirstPayload);
  for (int i = 0; i < 10; ++i) s.Arrived(s.Payload(kCeiling) + kOverhead);
  EXPECT_EQ(s.Payload(kCeiling), kCeiling);
  // Copies lost as the bit errors of such a line would lose them.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coin(0, 1);
  for (int i = 0; i < 3000; ++i) {
    const size_t bytes = s.Payload(kCeiling) + kOverhead;
    if (coin(rng) < std::pow(1 - 1e-4, 8.0 * static_cast<double>(bytes)))
      s.Arrived(bytes);
    else
      s.Lost(bytes);
  }
  EXPECT_GT(s.Payload(kCeiling), 120u);
  EXPECT_LT(s.Payload(kCeiling), 320u);
  EXPECT_GT(s.ErrorRate(), 0.5e-4);
  EXPECT_LT(s.ErrorRate(), 2e-4);
  // A clean stretch: back to the ceiling, but not at once.
  int steps = 0;
  while (s.Payload(kCeiling) < kCeiling && steps < 10000) {
    s.Arrived(s.Payload(kCeiling) + kOverhead);
    ++steps;
  }
  EXPECT_EQ(s.Payload(kCeiling), kCeiling);
  EXPECT_GT(steps, 20);
  // One loss brings it down at once.
  s.Lost(kCeiling + kOverhead);
  EXPECT_LT(s.Payload(kCeiling), kCeiling);
}

// A slow line's call is few copies: the first ones count in full. One loss
// among eight copies of 1000 bytes is an error in about 60,000 bits.
TEST(FrameSizer, TellsTheRateFromTheFirstFewCopies) {
  FrameSizer s(35);
  for (int i = 0; i < 7; ++i) s.Arrived(1000);
  s.Lost(1000);
  EXPECT_GT(s.ErrorRate(), 1.2e-5);
  EXPECT_LT(s.ErrorRate(), 2.2e-5);
}

// News of a copy may take long (a line that buffers much, or a fast line
// whose first ack comes back after many frames): until the fate of a frame
// of the first size is known, the frames sent meanwhile grow after the
// first few, also once a small first frame has been acknowledged; a loss
// brings them down to the line's size at once, and from the first news of
// such a frame on they grow only as they arrive.
TEST(FrameSizer, GrowsUntilTheFateOfAFrameOfTheFirstSizeIsKnown) {
  constexpr size_t kOverhead = 35, kCeiling = 4175;
  constexpr size_t kBuffered = 65536;  // in flight on a line that buffers much
  FrameSizer s(kOverhead);
  for (int i = 0; i < 2; ++i) s.Went(kBuffered);
  EXPECT_EQ(s.Payload(kCeiling), FrameSizer::kFirstPayload);
  s.Arrived(60);
  const size_t after_first = s.Payload(kCeiling);
  for (int i = 0; i < 8; ++i) s.Went(kBuffered);
  EXPECT_GT(s.Payload(kCeiling), after_first);
  EXPECT_EQ(s.Payload(kCeiling), kCeiling);
  for (int i = 0; i < 3; ++i) s.Arrived(1000);
  s.Lost(1000);
  EXPECT_LT(s.Payload(kCeiling), kCeiling);
  const size_t after_loss = s.Payload(kCeiling);
  for (int i = 0; i < 20; ++i) s.Went(kBuffered);
  EXPECT_EQ(s.Payload(kCeiling), after_loss);
  // A frame of the first size that arrived is news enough, lost or not.
  FrameSizer t(kOverhead);
  t.Arrived(FrameSizer::kFirstPayload + kOverhead);
  const size_t after_news = t.Payload(kCeiling);
  for (int i = 0; i < 8; ++i) t.Went(kBuffered);
  EXPECT_EQ(t.Payload(kCeiling), after_news);
}

// Before that news a frame is at most a quarter of the bytes in flight: on
// a line that holds little the frames stay near the first size, however
// many go out, and they grow as the bytes in flight do.
TEST(FrameSizer, BeforeNewsAFrameIsAShareOfTheBytesInFlight) {
  constexpr size_t kOverhead = 35, kCeiling = 4175;
  FrameSizer s(kOverhead);
  for (int i = 0; i < 20; ++i) s.Went(2000);
  EXPECT_EQ(s.Payload(kCeiling), FrameSizer::kFirstPayload);
  for (int i = 0; i < 8; ++i) s.Went(8000);
  EXPECT_EQ(s.Payload(kCeiling), 2000u);
  // After the news the bytes in flight no longer bound it.
  s.Arrived(2000 + kOverhead);
  for (int i = 0; i < 3; ++i) s.Went(1000);
  EXPECT_GT(s.Payload(kCeiling), 2000u);
}

// A frame that goes again is cut into parts only when that costs the line
// less: the receiver keeps the parts that came, but a set that misses one
// goes again whole, so a frame a little larger than the line now allows is
// cheaper whole, one many times larger in parts. Without a loss seen, never.
TEST(FrameSizer, PartsOnlyWhenTheyCostTheLineLess) {
  struct Case {
    const char* what;
    size_t frame_bytes, parts, part_bytes;
    bool pays;
  };
  const Case cases[] = {
      {"a fifth too large, in two", 270, 2, 171, false},
      {"eight times too large, in ten", 2265, 10, 262, true},
      {"sixteen times too large, in twenty", 4175, 20, 245, true},
  };
  FrameSizer clean(35);
  FrameSizer noisy(35);  // about one error in 10,000 bits
  for (int i = 0; i < 63; ++i) i % 5 ? noisy.Arrived(270) : noisy.Lost(270);
  ASSERT_GT(noisy.ErrorRate(), 0.5e-4);
  ASSERT_LT(noisy.ErrorRate(), 2e-4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(noisy.PartsPay(c.frame_bytes, c.parts, c.part_bytes), c.pays);
    EXPECT_FALSE(clean.PartsPay(c.frame_bytes, c.parts, c.part_bytes));
  }
}

// On noisy lines (bit errors, bursts) the transfer ends with every file
// whole, well above half the line's rate, never giving up while frames get
// through; on the fake clock, exactly the same every time. The benchmark
// judges the goals on the real line simulator.
TEST_F(EngineTest, NoisyLinesCarryEveryFileWhole) {
  struct Case {
    const char* what;
    double bits_per_second;
    uint64_t bit_error_every, burst_every;
    bool both_ways;
    size_t queue;  // bytes buffered in the line
    double least_line_use;
  };
  const Case cases[] = {
      {"9600 bit/s, an error in 10,000 bits, both ways", 9600, 10000, 0, true, 0, 0.5},
      {"9600 bit/s, an error in 10,000 bits, 3500 bytes buffered, both ways", 9600, 10000, 0, true, 3500, 0.5},
      {"38400 bit/s, bursts every 16 KB, both ways", 38400, 1000000, 16384, true, 0, 0.75},
      {"115200 bit/s, an error in 100,000 bits, one way", 115200, 100000, 0, false, 0, 0.75},
  };
  constexpr double kBitsPerByte = 10, kDelay = 0.02, kLineSeconds = 60;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string suffix = std::to_string(++n);
    const double rate = c.bits_per_second / kBitsPerByte;
    const size_t bytes = static_cast<size_t>(rate * kLineSeconds);
    const std::string there = Pattern(bytes, 80 + n), back = Pattern(bytes, 90 + n);
    EngineConfig cfg;
    cfg.line_rate = rate;
    Side a, b;
    Make(&a, "ANOISY" + suffix, {Item("THERE.BIN", there)}, cfg);
    std::vector<SendItem> b_items;
    if (c.both_ways) b_items.push_back(Item("BACK.BIN", back));
    Make(&b, "BNOISY" + suffix, std::move(b_items), cfg);
    LineSimDirection line;
    line.rate = rate;
    line.delay = kDelay;
    line.bit_error_every = c.bit_error_every;
    line.burst_every = c.burst_every;
    line.queue = c.queue;
    line.seed = static_cast<uint64_t>(n);
    const double took = RunOnLine(&a, &b, line, 20 * kLineSeconds);
    ASSERT_TRUE(a.engine->Finished());
    ASSERT_TRUE(b.engine->Finished());
    EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
    EXPECT_TRUE(b.engine->AllOk()) << b.engine->EndReason();
    EXPECT_TRUE(ReadWholeFile(Host("BNOISY" + suffix + "/THERE.BIN")) == there);
    if (c.both_ways) {
      EXPECT_TRUE(ReadWholeFile(Host("ANOISY" + suffix + "/BACK.BIN")) == back);
    }
    EXPECT_GT(b.engine->stats().bad_frames, 0u);  // the line was noisy indeed
    EXPECT_GE(static_cast<double>(bytes) / rate / took, c.least_line_use);
    // A frame that arrived goes again only after a time-out (its
    // acknowledgement may be late), never because it was taken for lost.
    EXPECT_LE(b.engine->stats().duplicates, a.engine->stats().timeouts);
    EXPECT_LE(a.engine->stats().duplicates, b.engine->stats().timeouts);
  }
}

// Frames shrink while the line is noisy and grow back once it is clean.
TEST_F(EngineTest, FramesShrinkUnderErrorsAndGrowBackOnACleanStretch) {
  constexpr double kRate = 3840;
  const std::string data = Pattern(300000, 95);
  EngineConfig cfg;
  cfg.line_rate = kRate;
  Side a, b;
  Make(&a, "AOUT", {Item("DATA.BIN", data)}, cfg);
  Make(&b, "RECV", {}, cfg);
  LineSimDirection line;
  line.rate = kRate;
  line.delay = 0.02;
  line.bit_error_every = 10000;
  line.noisy_for = 40000;  // then clean
  size_t least = SIZE_MAX;
  RunOnLine(&a, &b, line, 1000, [&](int, double) {
    least = std::min(least, a.engine->stats().frame_payload);
    return false;
  });
  ASSERT_TRUE(a.engine->Finished());
  EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
  EXPECT_TRUE(ReadWholeFile(Host("RECV/DATA.BIN")) == data);
  EXPECT_LT(least, 400u);
  const EngineConfig defaults;
  EXPECT_GT(a.engine->stats().frame_payload, defaults.block);
}

// A frame damaged on the way is sent again at once, without waiting for a
// time-out: the receiver tells which copy came damaged. A side of version 4
// gets it in parts of the size the line's damage now allows; a side of
// version 3 gets it whole, and its frames' flags stay 0.
TEST_F(EngineTest, ADamagedFrameGoesAgainAtOnceInPartsToASideThatTakesThem) {
  for (uint8_t receiver_version : {hslink::kProtocolVersion, uint8_t{3}}) {
    SCOPED_TRACE("receiver of version " + std::to_string(receiver_version));
    const std::string suffix = std::to_string(receiver_version);
    const std::string data = Pattern(600000, 96);
    EngineConfig receiver;
    receiver.version = receiver_version;
    Side a, b;
    Make(&a, "AOUT" + suffix, {Item("DATA.BIN", data)});
    Make(&b, "RECV" + suffix, {}, receiver);
    std::string from_a;
    size_t seen = 0;
    Run(&a, &b, 60, [&](int dir, std::string* bytes) {
      if (dir != 0) return;
      // One bit flipped deep inside the file's data, once.
      constexpr size_t kAt = 300000;
      if (seen <= kAt && seen + bytes->size() > kAt) (*bytes)[kAt - seen] ^= 0x10;
      seen += bytes->size();
      from_a += *bytes;
    });
    ASSERT_TRUE(a.engine->Finished());
    EXPECT_TRUE(a.engine->AllOk()) << a.engine->EndReason();
    EXPECT_TRUE(ReadWholeFile(Host("RECV" + suffix + "/DATA.BIN")) == data);
    const auto st = a.engine->stats();
    EXPECT_EQ(st.timeouts, 0u);
    EXPECT_EQ(st.frames_resent, 1u);
    if (receiver_version >= hslink::kPartsVersion) {
      EXPECT_GT(st.parts_sent, 1u);
      EXPECT_EQ(FramesOfType(from_a, hslink::kFramePart), st.parts_sent);
    } else {
      EXPECT_EQ(st.parts_sent, 0u);
      EXPECT_EQ(FramesOfType(from_a, hslink::kFramePart), 0u);
    }
  }
}

}  // namespace
}  // namespace hslink_test
