// Room on the receive disk: a file that would leave less than the reserve
// free is refused before any byte of it is written, partials of other
// senders and old ones give way before mail is refused, and the partials of
// one sender and of all of them stay within their bounds.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hslink/partial.h"
#include "hslink/room.h"
#include "hslink/store.h"
#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::kMiB;
using hslink::ReceiveStore;
using hslink::RoomLimits;

TEST(RoomLimits, ByteCountsAreRead) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  const Case cases[] = {{"4096", true, 4096}, {"512K", true, 512 * 1024}, {"16M", true, 16 * kMiB},
                        {"2g", true, 2048 * kMiB}, {"0", true, 0},        {"", false, 0},
                        {"-1", false, 0},          {"10MB", false, 0},    {"1T", false, 0},
                        {"99999999999G", false, 0}};
  for (const Case& c : cases) {
    uint64_t n = 7;
    EXPECT_EQ(hslink::ParseByteCount(c.text, &n), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(n, c.bytes) << c.text; }
  }
}

// Without HSLINK_MIN_FREE a small disk keeps a twentieth of itself, a large
// one 16 MiB; a reserve that is set holds whatever the disk.
TEST(RoomLimits, TheReserveFitsTheDiskUnlessSet) {
  RoomLimits unset, set;
  set.reserve = 0;
  const uint64_t sizes[] = {256 * 1024, 8 * kMiB, 1024 * kMiB};
  const uint64_t want[] = {256 * 1024 / 20, 8 * kMiB / 20, 16 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(unset.Reserve({0, sizes[i]}), want[i]) << sizes[i];
    EXPECT_EQ(set.Reserve({0, sizes[i]}), 0u) << sizes[i];
  }
}

// Bytes of the regular files in `dir`.
uint64_t BytesIn(const std::string& dir) {
  uint64_t total = 0;
  for (const std::string& name : ListDir(dir)) {
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// A disk of `capacity` bytes that only the receive directory fills.
hslink::FreeSpaceFn Disk(uint64_t capacity) {
  return [capacity](const std::string& dir, hslink::DiskSpace* disk) {
    const uint64_t used = BytesIn(dir);
    disk->free = used < capacity ? capacity - used : 0;
    disk->size = capacity;
    return 0;
  };
}

// An environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

class RoomTest : public HslinkTest {
 protected:
  // Leaves a partial of `bytes` from `peer` in B's receive directory,
  // written `age` seconds ago.
  std::string LeavePartial(const std::string& peer, const std::string& name, size_t bytes, int age) {
    FileIdentity id{name, 10 * kMiB, 1000, peer};
    const std::string partial = hslink::PartialName(id);
    WriteFile("BIN/.palvo/" + partial, Pattern(bytes, 9));
    EXPECT_EQ(hslink::WriteIdentity(Host("BIN/.palvo"), partial, id), 0);
    timeval t[2];
    gettimeofday(&t[0], nullptr);
    t[0].tv_sec -= age;
    t[1] = t[0];
    utimes(Host("BIN/.palvo/" + partial).c_str(), t);
    return partial;
  }
  std::vector<std::string> Partials() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(Host("BIN/.palvo")))
      if (n.rfind(hslink::kPartialPrefix, 0) == 0) out.push_back(n);
    return out;
  }
  // The log line of `name`, "" when there is none.
  static std::string LineOf(const std::vector<std::string>& log, const std::string& name) {
    for (const std::string& line : log)
      if (line.find(name) != std::string::npos) return line;
    return "";
  }
  void Send(const std::map<std::string, std::string>& files, uint64_t capacity, EndResult* a, EndResult* b) {
    MakeDir("AOUT");
    MakeDir("AIN");
    MakeDir("BIN");
    std::vector<std::string> list;
    for (const auto& [name, data] : files) {
      WriteFile("AOUT/" + name, data);
      list.push_back("C:\\AOUT\\" + name);
    }
    WriteList("A.LST", list);
    hslink::LineSim sim(hslink::LineSimConfig{});
    PairOptions o;
    o.hooks.peer = "100/001";
    o.hooks.free_space = Disk(capacity);
    RunPair(sim, Args("A", true), Args("B", false), o, a, b);
  }
};

// 2 MiB usable (3 MiB less a reserve of 1 MiB): the 2.5 MiB file is refused
// at its offer, nothing of it written, and the sender keeps it; the packet
// after it arrives in the same call.
TEST_F(RoomTest, AFileThatWouldLeaveLessThanTheReserveIsRefusedUpFront) {
  ScopedEnv reserve("HSLINK_MIN_FREE", "1M");
  const std::string packet = Pattern(300000, 2);
  EndResult a, b;
  Send({{"BIG.DAT", Pattern(5 * kMiB / 2, 1)}, {"G0001002.100", packet}}, 3 * kMiB, &a, &b);
  EXPECT_EQ(ReadWholeFile(Host("BIN/G0001002.100")), packet);
  EXPECT_FALSE(HostFileExists(Host("BIN/BIG.DAT")));
  EXPECT_TRUE(Partials().empty());
  const std::string sent = LineOf(a.log, "BIG.DAT"), got = LineOf(b.log, "BIG.DAT");
  EXPECT_EQ(sent.substr(0, 1), "e") << sent;
  EXPECT_NE(sent.find("no room on its disk"), std::string::npos) << sent;
  EXPECT_NE(sent.find("moved=0"), std::string::npos) << sent;
  EXPECT_EQ(got.substr(0, 1), "E") << got;
  EXPECT_NE(got.find("not enough free space"), std::string::npos) << got;
  EXPECT_EQ(LineOf(a.log, "G0001002.100").substr(0, 1), "h");
}

// Room for a 1 MiB packet on a disk that other partials fill: another
// sender's partials give way first, the oldest first, then this sender's
// old ones; nothing gives way for a file that would not fit even then.
TEST_F(RoomTest, PartialsGiveWayBeforeMailIsRefused) {
  struct Case {
    const char* what;
    uint64_t capacity;  // besides the partials; the reserve is 0
    bool arrives;
    std::vector<bool> left;  // other sender's old, other's new, this sender's
  };
  constexpr size_t kPart = 200000;
  const Case cases[] = {
      {"the oldest of the other sender's makes room", kMiB - 1000, true, {false, true, true}},
      {"all three make room", kMiB - 500000, true, {false, false, false}},
      {"too little even then", kMiB - 700000, false, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ScopedEnv reserve("HSLINK_MIN_FREE", "0");
    MakeDir("BIN");
    const std::string parts[] = {LeavePartial("100/003", "OLD.ZIP", kPart, 300),
                                 LeavePartial("100/003", "NEW.ZIP", kPart, 100),
                                 LeavePartial("100/001", "MINE.ZIP", kPart, 200)};
    const std::string packet = Pattern(kMiB, 3);
    EndResult a, b;
    Send({{"G0001002.100", packet}}, c.capacity + 3 * kPart, &a, &b);
    EXPECT_EQ(HostFileExists(Host("BIN/G0001002.100")), c.arrives);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(HostFileExists(Host("BIN/.palvo/" + parts[i])), c.left[i]) << i;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(HostFileExists(Host("BIN/.palvo/" + hslink::IdentityName(parts[i]))), c.left[i]) << i;
    // A refused last file ends the call as promptly as a received one.
    EXPECT_EQ(a.console.find("did not say goodbye"), std::string::npos) << a.console;
    EXPECT_EQ(b.console.find("carrier lost"), std::string::npos) << b.console;
    if (!c.left[0]) { EXPECT_NE(b.console.find("removed the partial of OLD.ZIP from 100/003"), std::string::npos) << b.console; }
  }
}

// Thirty files cut off from one sender, after four of another: what is
// kept stays within the bound of each sender and of all, the newest kept.
TEST_F(RoomTest, KeptPartialsStayWithinTheirBounds) {
  constexpr size_t kPart = 100000;
  MakeDir("RECV");
  std::string error;
  RoomLimits limits;
  limits.partials_per_peer = 1 * kMiB;
  limits.partials_all = 3 * kMiB / 2;
  auto cut_off = [&](const std::string& peer, int count) {
    ReceiveStore store(Host("RECV"), true, false, -1, peer);
    store.SetRoom(limits, Disk(UINT64_MAX / 2));
    ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
    std::string newest;
    for (int i = 0; i < count; ++i) {
      FileIdentity id{"F" + std::to_string(i) + ".ZIP", 5 * kMiB, 1000, peer};
      ReceiveStore::Temp t;
      uint64_t held = 0;
      uint32_t crc = 0;
      ASSERT_EQ(store.Begin(id, &t, &held, &crc), 0);
      const std::string data = Pattern(kPart, static_cast<unsigned>(i));
      ASSERT_EQ(store.Write(&t, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
      newest = t.name;
      store.Keep(&t);
    }
    EXPECT_TRUE(HostFileExists(Host("RECV/.palvo/" + newest)));
  };
  cut_off("100/003", 4);
  cut_off("100/001", 30);
  uint64_t mine = 0, all = 0;
  for (const hslink::PartialFile& p : hslink::PartialsByRank(Host("RECV/.palvo"), "100/001")) {
    all += p.bytes;
    if (p.id.peer == "100/001") mine += p.bytes;
    EXPECT_TRUE(HostFileExists(Host("RECV/.palvo/" + hslink::IdentityName(p.name))));
  }
  EXPECT_LE(mine, limits.partials_per_peer);
  EXPECT_GT(mine, limits.partials_per_peer - kPart);
  EXPECT_LE(all, limits.partials_all);
  // No identity file is left without its partial.
  for (const std::string& n : ListDir(Host("RECV/.palvo")))
    if (n.rfind(hslink::kIdentityPrefix, 0) == 0) { EXPECT_TRUE(HostFileExists(Host("RECV/.palvo/" + hslink::PartialOf(n)))) << n; }
}

}  // namespace
}  // namespace hslink_test
