// Both ends of a transfer run in-process on a simulated line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "hslink_fixture.h"
#include "hslink/record.h"
#include "mail/transfer_log.h"

namespace hslink_test {
namespace {

using hslink::LineSim;
using hslink::LineSimConfig;

// Sends `files` (name -> contents) from A to B and `back` from B to A, at once.
class BothWays : public HslinkTest {
 protected:
  // The receive directory `dir` and its state directory emptied, the record too.
  void EmptyReceiveDir(const std::string& dir) {
    const std::string state = dir + "/.palvo";
    for (const std::string& d : {dir, state})
      for (const auto& n : ListDir(Host(d))) unlink(Host(d + "/" + n).c_str());
    unlink(Host(state + "/" + hslink::kRecordName).c_str());
  }
  void Put(const std::string& side, const std::map<std::string, std::string>& files) {
    MakeDir(side + "OUT");
    std::vector<std::string> list;
    for (const auto& [name, data] : files) {
      WriteFile(side + "OUT\\" + name, data);
      list.push_back("C:\\" + side + "OUT\\" + name);
    }
    WriteList(side + ".LST", list);
  }
  // Every file arrived under its own name with the same bytes, and nothing else is there.
  void ExpectArrived(const std::string& dir, const std::map<std::string, std::string>& files) {
    std::vector<std::string> want;
    for (const auto& [name, data] : files) {
      want.push_back(name);
      EXPECT_EQ(ReadWholeFile(Host(dir + "\\" + name)), data) << name;
    }
    EXPECT_EQ(ListDir(Host(dir)), want);
  }
  // Both ends succeeded and each side's files reached the other.
  void ExpectBothThrough(const EndResult& ra, const EndResult& rb, const std::map<std::string, std::string>& a,
                         const std::map<std::string, std::string>& b) {
    EXPECT_EQ(ra.rc, 0) << ra.console;
    EXPECT_EQ(rb.rc, 0) << rb.console;
    ExpectArrived("BIN", a);
    ExpectArrived("AIN", b);
  }
  // Every log line has the given status, names a file by PALVO's own cutting,
  // and those names are exactly `names`.
  void ExpectLog(const std::vector<std::string>& log, char status, const std::set<std::string>& names) {
    std::multiset<std::string> got;
    for (const auto& line : log) {
      if (line.empty() || line[0] != status) continue;
      got.insert(CutEntryName(line));
    }
    std::string all;
    for (const auto& line : log) all += line + "\n";
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names) << all;
    EXPECT_EQ(got.size(), names.size()) << all;
  }
  static std::set<std::string> Names(const std::map<std::string, std::string>& files) {
    std::set<std::string> s;
    for (const auto& kv : files) s.insert(kv.first);
    return s;
  }
};

TEST_F(BothWays, FilesOfEdgeSizesCrossBothWaysAtOnce) {
  std::map<std::string, std::string> a = {{"EMPTY.DAT", ""},
                                          {"ONE.DAT", Pattern(1, 1)},
                                          {"G0017077.123", Pattern(4095, 2)},
                                          {"B0018077.123", Pattern(4096, 3)},
                                          {"F4097.BIN", Pattern(4097, 4)},
                                          {"BIG.BIN", Pattern(1 << 20, 5)}};
  std::map<std::string, std::string> b = {{"BACK0.DAT", ""},
                                          {"BACK1.DAT", Pattern(1, 11)},
                                          {"BACK4095.DAT", Pattern(4095, 12)},
                                          {"BACK4096.DAT", Pattern(4096, 13)},
                                          {"BACK4097.DAT", Pattern(4097, 14)},
                                          {"BACKBIG.BIN", Pattern(1 << 20, 15)}};
  Put("A", a);
  Put("B", b);
  LineSim sim(LineSimConfig{});
  EndResult ra, rb;
  RunPair(sim, Args("A", true), Args("B", true), {}, &ra, &rb);
  ExpectBothThrough(ra, rb, a, b);
  ExpectLog(ra.log, 'h', Names(a));
  ExpectLog(ra.log, 'H', Names(b));
  ExpectLog(rb.log, 'h', Names(b));
  ExpectLog(rb.log, 'H', Names(a));
  EXPECT_EQ(ra.log.size(), a.size() + b.size());
}


TEST_F(BothWays, HundredSmallFilesEachWay) {
  std::map<std::string, std::string> a, b;
  for (int i = 0; i < 100; ++i) {
    char n[16];
    snprintf(n, sizeof n, "A%07d.PKT", i);
    a[n] = Pattern(static_cast<size_t>(i * 37 % 3000), static_cast<uint32_t>(i));
    snprintf(n, sizeof n, "B%07d.PKT", i);
    b[n] = Pattern(static_cast<size_t>(i * 53 % 5000), static_cast<uint32_t>(1000 + i));
  }
  Put("A", a);
  Put("B", b);
  LineSim sim(LineSimConfig{});
  EndResult ra, rb;
  RunPair(sim, Args("A", true), Args("B", true), {}, &ra, &rb);
  ExpectBothThrough(ra, rb, a, b);
  ExpectLog(ra.log, 'h', Names(a));
  ExpectLog(rb.log, 'H', Names(a));
}

// A bit error every 100,000 bits in both directions, and lost bytes too:
// every frame hit is sent again and the files still arrive whole.
TEST_F(BothWays, DamagedAndLostBytesAreRepaired) {
  std::map<std::string, std::string> a = {{"BIG.BIN", Pattern(1 << 20, 7)}, {"SMALL.BIN", Pattern(3000, 8)}};
  std::map<std::string, std::string> b = {{"BACK.BIN", Pattern(700000, 9)}, {"TINY.BIN", Pattern(10, 10)}};
  Put("A", a);
  Put("B", b);
  struct Case {
    const char* what;
    uint64_t bit_error_every, drop_every;
  };
  for (const Case& c : {Case{"bit errors", 100000, 0}, Case{"lost bytes", 0, 250000}, Case{"both", 100000, 200000}}) {
    SCOPED_TRACE(c.what);
    // A fresh start: without its record the receiver takes every file anew.
    for (const char* dir : {"AIN", "BIN"}) EmptyReceiveDir(dir);
    LineSimConfig cfg;
    cfg.a_to_b.bit_error_every = cfg.b_to_a.bit_error_every = c.bit_error_every;
    cfg.a_to_b.drop_every = cfg.b_to_a.drop_every = c.drop_every;
    LineSim sim(cfg);
    EndResult ra, rb;
    PairOptions o;
    o.hooks.idle_limit = 10;
    RunPair(sim, Args("A", true), Args("B", true), o, &ra, &rb);
    ExpectBothThrough(ra, rb, a, b);
    EXPECT_GT(ra.stats.frames_resent + rb.stats.frames_resent, 0u);
    EXPECT_GT(ra.stats.bad_frames + rb.stats.bad_frames, 0u);
  }
}

// Bytes left on the line by the handshake before, the first bytes of one end
// eaten (its side was not reading yet), and the other end a second late.
TEST_F(BothWays, StartSurvivesGarbageLostBytesAndALateEnd) {
  std::map<std::string, std::string> a = {{"G0017077.123", Pattern(20000, 21)}};
  std::map<std::string, std::string> b = {{"G0003045.123", Pattern(30000, 22)}};
  Put("A", a);
  Put("B", b);
  LineSimConfig cfg;
  cfg.a_to_b.garbage = std::string("\xFE\xFE\xFE\xFB", 4) + Pattern(3000, 5) + std::string("\x16\xA5\x5A", 3);
  cfg.b_to_a.garbage = Pattern(100, 6);
  cfg.a_to_b.eat_first = 50;  // part of A's first hello
  LineSim sim(cfg);
  EndResult ra, rb;
  PairOptions o;
  o.b_starts_after = 1.0;
  RunPair(sim, Args("A", true), Args("B", true), o, &ra, &rb);
  ExpectBothThrough(ra, rb, a, b);
  EXPECT_GT(rb.stats.garbage_bytes, 3000u);
}

// No "@": this side sends nothing and still takes what comes.
TEST_F(BothWays, WithoutAListOnlyReceives) {
  std::map<std::string, std::string> b = {{"NODELIST.ZIP", Pattern(50000, 31)}};
  Put("B", b);
  LineSim sim(LineSimConfig{});
  EndResult ra, rb;
  RunPair(sim, Args("A", false), Args("B", true), {}, &ra, &rb);
  EXPECT_EQ(ra.rc, 0);
  EXPECT_EQ(rb.rc, 0);
  ExpectArrived("AIN", b);
  EXPECT_EQ(ListDir(Host("BIN")), std::vector<std::string>{});
  ASSERT_EQ(ra.log.size(), 1u);
  EXPECT_EQ(ra.log[0].rfind("H C:\\AIN\\NODELIST.ZIP ", 0), 0u) << ra.log[0];
}

// Names in a directory that are resumable partial files, and those that are
// partials or their identity files.
std::vector<std::string> Partials(const std::vector<std::string>& names, bool with_identities = false) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.rfind(hslink::kPartialPrefix, 0) == 0 || (with_identities && n.rfind(hslink::kIdentityPrefix, 0) == 0))
      out.push_back(n);
  return out;
}

// The line is cut in the middle of a big file, once with a hang-up and once
// going silent: both ends give up within their limits, report the files as
// lost and leave nothing under a final name, only the part received as a
// partial file. The next call on a sound line completes each file from where
// its part ends: the bytes sent again are about the half not yet there.
TEST_F(BothWays, CutInTheMiddleIsResumedAtTheNextCall) {
  std::map<std::string, std::string> a = {{"BIG.BIN", Pattern(2 << 20, 41)}, {"NEXT.BIN", Pattern(100, 42)}};
  std::map<std::string, std::string> b = {{"BACK.BIN", Pattern(2 << 20, 43)}};
  Put("A", a);
  Put("B", b);
  for (bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "silence");
    for (const char* dir : {"AIN", "BIN"}) EmptyReceiveDir(dir);
    LineSimConfig cfg;
    cfg.cut_hangs_up = hang_up;
    cfg.a_to_b.cut_at = cfg.b_to_a.cut_at = 1 << 20;
    LineSim sim(cfg);
    EndResult ra, rb;
    PairOptions o;
    o.hooks.idle_limit = 1.0;
    const auto t0 = std::chrono::steady_clock::now();
    RunPair(sim, Args("A", true), Args("B", true), o, &ra, &rb);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 20.0);
    EXPECT_TRUE(sim.was_cut());
    EXPECT_EQ(ra.rc, 1);
    EXPECT_EQ(rb.rc, 1);
    for (const char* dir : {"AIN", "BIN"}) {
      EXPECT_TRUE(ListDir(Host(dir)).empty()) << dir;
      const auto names = ListDir(Host(std::string(dir) + "/.palvo"));
      EXPECT_EQ(Partials(names, true), names) << dir;
      EXPECT_LE(Partials(names).size(), 1u) << dir;
    }
    ExpectLog(ra.log, 'l', {"BIG.BIN", "NEXT.BIN"});
    ExpectLog(rb.log, 'l', {"BACK.BIN"});
    // Either end may or may not have heard of the other's file when the line
    // went (the line is cut as soon as either direction reaches its cut); it
    // did not get it, and it names nothing else.
    for (const auto& line : rb.log) {
      if (line[0] == 'L') {
        EXPECT_EQ(CutEntryName(line), "BIG.BIN") << line;
      }
    }
    for (const auto& line : ra.log) EXPECT_TRUE(line[0] == 'l' || line[0] == 'L') << line;
    for (const auto& line : rb.log) EXPECT_TRUE(line[0] == 'l' || line[0] == 'L') << line;

    auto held = [&](const char* dir) {
      const std::string state = std::string(dir) + "/.palvo";
      const auto names = Partials(ListDir(Host(state)));
      return names.empty() ? size_t{0} : ReadWholeFile(Host(state + "/" + names[0])).size();
    };
    const size_t held_by_b = held("BIN"), held_by_a = held("AIN");

    LineSim sound(LineSimConfig{});
    EndResult ra2, rb2;
    RunPair(sound, Args("A", true), Args("B", true), {}, &ra2, &rb2);
    ExpectBothThrough(ra2, rb2, a, b);
    // What is sent again is what was missing, with a little framing.
    const size_t whole = 2 << 20, framing = 64 * 1024;
    EXPECT_LT(ra2.stats.bytes_sent, (whole - held_by_b) * 21 / 20 + framing) << held_by_b;
    EXPECT_LT(rb2.stats.bytes_sent, (whole - held_by_a) * 21 / 20 + framing) << held_by_a;
  }
}

// An existing file in the receive directory is never replaced: with -o the
// newcomer takes a free variant name (a mail packet counts its sequence up),
// without -o it is refused and both sides say so.
TEST_F(BothWays, ExistingFileIsNeverOverwritten) {
  std::map<std::string, std::string> b = {{"G0017077.123", Pattern(5000, 61)}, {"NODELIST.ZIP", Pattern(6000, 62)}};
  Put("B", b);
  WriteFile("AIN\\G0017077.123", "old packet");
  WriteFile("AIN\\g0018077.123", "old packet, lower case");
  WriteFile("AIN\\NODELIST.ZIP", "old list");
  {
    LineSim sim(LineSimConfig{});
    EndResult ra, rb;
    RunPair(sim, Args("A", false, true), Args("B", true), {}, &ra, &rb);
    EXPECT_EQ(ra.rc, 0);
    EXPECT_EQ(ReadWholeFile(Host("AIN/G0017077.123")), "old packet");
    EXPECT_EQ(ReadWholeFile(Host("AIN/g0018077.123")), "old packet, lower case");
    EXPECT_EQ(ReadWholeFile(Host("AIN/NODELIST.ZIP")), "old list");
    EXPECT_EQ(ReadWholeFile(Host("AIN/G0019077.123")), b["G0017077.123"]);
    EXPECT_EQ(ReadWholeFile(Host("AIN/NODELI~1.ZIP")), b["NODELIST.ZIP"]);
    ExpectLog(ra.log, 'H', {"G0019077.123", "NODELI~1.ZIP"});
    ExpectLog(rb.log, 'h', {"G0017077.123", "NODELIST.ZIP"});
  }
  {
    // A receiver without its record of the first call: the offers are new to it.
    unlink(Host("AIN/.palvo/" + std::string(hslink::kRecordName)).c_str());
    const std::vector<std::string> before = ListDir(Host("AIN"));
    LineSim sim(LineSimConfig{});
    EndResult ra, rb;
    RunPair(sim, Args("A", false, false), Args("B", true), {}, &ra, &rb);
    EXPECT_EQ(ra.rc, 1);
    EXPECT_EQ(rb.rc, 1);
    EXPECT_EQ(ListDir(Host("AIN")), before);
    ExpectLog(ra.log, 'E', {"G0017077.123", "NODELIST.ZIP"});
    ExpectLog(rb.log, 'e', {"G0017077.123", "NODELIST.ZIP"});
  }
}

// A file offered again after an earlier call stored it (its result was lost
// on the way) is not stored a second time: the receiver says it has it, the
// sender finds the receiver's CRC equal to its own file's and logs it sent.
// Another file that only looks the same (name, size and time) is stored.
TEST_F(BothWays, FileStoredAtAnEarlierCallIsNotStoredTwice) {
  std::map<std::string, std::string> b = {{"G0017077.123", Pattern(5000, 81)}, {"TWIN.DAT", Pattern(7000, 82)}};
  Put("B", b);
  {
    LineSim sim(LineSimConfig{});
    EndResult ra, rb;
    RunPair(sim, Args("A", false), Args("B", true), {}, &ra, &rb);
    EXPECT_EQ(rb.rc, 0) << rb.console;
    ExpectArrived("AIN", b);
  }
  // The twin keeps its size and time but not its bytes.
  const std::string twin = Host("BOUT/TWIN.DAT");
  struct stat st;
  ASSERT_EQ(stat(twin.c_str(), &st), 0);
  std::string changed = b["TWIN.DAT"];
  changed[100] ^= 1;
  WriteFile("BOUT/TWIN.DAT", changed);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);

  LineSim sim(LineSimConfig{});
  EndResult ra, rb;
  RunPair(sim, Args("A", false), Args("B", true), {}, &ra, &rb);
  EXPECT_EQ(ra.rc, 0) << ra.console;
  EXPECT_EQ(rb.rc, 0) << rb.console;
  ExpectLog(rb.log, 'h', {"G0017077.123", "TWIN.DAT"});
  ExpectLog(ra.log, 'H', {"TWIN~1.DAT"});
  std::map<std::string, std::string> now = b;
  now["TWIN~1.DAT"] = changed;
  ExpectArrived("AIN", now);
}

// The record tells senders apart: a file with the very bytes, name, size and
// time of one stored from another node is stored too; from the same node it
// is not stored again.
TEST_F(BothWays, AStoredFileIsRecognisedOnlyFromItsOwnSender) {
  std::map<std::string, std::string> b = {{"G0001002.100", Pattern(3000, 91)}};
  Put("B", b);
  auto call = [&](const char* peer, EndResult* ra, EndResult* rb) {
    PairOptions o;
    o.hooks.peer = peer;
    LineSim sim(LineSimConfig{});
    RunPair(sim, Args("A", false), Args("B", true), o, ra, rb);
    EXPECT_EQ(ra->rc, 0) << ra->console;
    EXPECT_EQ(rb->rc, 0) << rb->console;
  };
  EndResult ra, rb;
  call("100/001", &ra, &rb);
  call("100/003", &ra, &rb);
  ExpectLog(ra.log, 'H', {"G0002002.100"});
  call("100/001", &ra, &rb);
  ExpectLog(ra.log, 'H', {});
  ExpectLog(rb.log, 'h', {"G0001002.100"});
  EXPECT_EQ(ListDir(Host("AIN")), (std::vector<std::string>{"G0001002.100", "G0002002.100"}));
}

// A slow line with a delay, like a modem: small files, a few seconds.
TEST_F(BothWays, SlowLineWithDelay) {
  std::map<std::string, std::string> a = {{"G0017077.123", Pattern(6000, 71)}, {"EMPTY.TXT", ""}};
  std::map<std::string, std::string> b = {{"G0003045.123", Pattern(5000, 72)}};
  Put("A", a);
  Put("B", b);
  LineSimConfig cfg;
  cfg.a_to_b.rate = cfg.b_to_a.rate = 3840;
  cfg.a_to_b.delay = cfg.b_to_a.delay = 0.05;
  cfg.end_buffer = 4096;
  LineSim sim(cfg);
  EndResult ra, rb;
  RunPair(sim, Args("A", true), Args("B", true), {}, &ra, &rb);
  ExpectBothThrough(ra, rb, a, b);
}

// On a slow line the kernel's output queue of the line stays short: what it
// holds the acknowledgements going back and every newly sized frame wait
// behind. The ends' 4096-byte buffers (8 KB as a local socket counts it)
// would otherwise fill at once and hold seconds of this line.
TEST_F(BothWays, SlowLineKeepsTheKernelQueueShort) {
  constexpr long kFullBuffer = 8192;  // what the ends' buffers take as the kernel counts it
  constexpr long kShortQueue = 6144;  // a short queue and one write of a few frames on top
  std::map<std::string, std::string> a = {{"G0017077.123", Pattern(12000, 91)}};
  Put("A", a);
  LineSimConfig cfg;
  cfg.a_to_b.rate = cfg.b_to_a.rate = 3840;
  cfg.a_to_b.delay = cfg.b_to_a.delay = 0.02;
  cfg.end_buffer = 4096;
  LineSim sim(cfg);
  // The same socket as A's end, so that it can be looked at after A closed its own.
  const int watched = dup(sim.end_a());
  std::atomic<bool> done{false};
  long most = 0;
  std::thread watch([&] {
    while (!done) {
      int n = 0;
      if (ioctl(watched, TIOCOUTQ, &n) == 0) most = std::max(most, static_cast<long>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> args_a = Args("A", true);
  std::replace(args_a.begin(), args_a.end(), std::string("-s4096"), std::string("-s512"));
  EndResult ra, rb;
  RunPair(sim, args_a, Args("B", false), {}, &ra, &rb);
  done = true;
  watch.join();
  close(watched);
  EXPECT_EQ(ra.rc, 0) << ra.console;
  EXPECT_EQ(rb.rc, 0) << rb.console;
  ExpectArrived("BIN", a);
  EXPECT_GT(most, 0);  // the queue was seen at all
  EXPECT_LT(most, kShortQueue) << "the full buffer is " << kFullBuffer;
}

// What the log says, field by field, for files that went and files that did not.
TEST_F(BothWays, LogLinesReadTheWayPalvoCutsThem) {
  MakeDir("AOUT");
  WriteFile("AOUT\\G0017077.123", Pattern(1234, 81));
  WriteList("A.LST", {"C:\\AOUT\\G0017077.123", "  C:\\AOUT\\MISSING.PKT  ", "", "\\AOUT\\G0017077.123"});
  LineSim sim(LineSimConfig{});
  EndResult ra, rb;
  RunPair(sim, Args("A", true), Args("B", false), {}, &ra, &rb);
  bool crlf = false;
  const auto lines = LogLines(Host("A.LOG"), &crlf);
  EXPECT_TRUE(crlf);
  ASSERT_EQ(lines.size(), 3u);
  // Lines come as files end: find each by its path.
  auto find = [&](const std::string& prefix) {
    std::vector<std::string> hits;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) hits.push_back(l);
    return hits;
  };
  // A path without a drive is on C: and is written with it.
  EXPECT_EQ(find("h C:\\AOUT\\G0017077.123 size=1234 moved=1234 ").size(), 2u);
  const auto missing = find("e C:\\AOUT\\MISSING.PKT ");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("(file not found)"), std::string::npos) << missing[0];
  EXPECT_EQ(CutEntryName(missing[0]), "MISSING.PKT");
  for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), ':'), 1) << l;
  const auto bl = LogLines(Host("B.LOG"));
  ASSERT_EQ(bl.size(), 2u);
  EXPECT_EQ(bl[0].rfind("H C:\\BIN\\G0017077.123 size=1234 ", 0), 0u);
  EXPECT_EQ(CutEntryName(bl[1]), "G0018077.123");  // the second copy took the next number
}

}  // namespace
}  // namespace hslink_test
