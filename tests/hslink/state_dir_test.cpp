// The receive directory's state directory: what an earlier version kept in
// the receive directory itself is moved in when the store opens, and then
// used as before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "hslink/store.h"
#include "hslink/wire.h"
#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::ReceiveStore;
using hslink::RecordEntry;

class StateDir : public HslinkTest {
 protected:
  void SetUp() override {
    HslinkTest::SetUp();
    MakeDir("RECV");
  }
  // Every entry of a directory, the record and the state directory included.
  std::vector<std::string> Entries(const std::string& rel) {
    std::vector<std::string> names;
    if (DIR* d = opendir(Host(rel).c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static RecordEntry Entry(const FileIdentity& id, const std::string& data, const std::string& temp,
                           const std::string& name) {
    RecordEntry e;
    e.id = id;
    e.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    e.stored_at = time(nullptr);
    e.temp = temp;
    e.name = name;
    return e;
  }
  bool Open(ReceiveStore& store, std::vector<ReceiveStore::Recovered>* recovered = nullptr) {
    std::string error;
    const bool ok = store.Open(&error, time(nullptr), recovered);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  static uint64_t Held(ReceiveStore& store, const FileIdentity& id) {
    ReceiveStore::Temp t;
    uint64_t held = 0;
    uint32_t crc = 0;
    EXPECT_EQ(store.Begin(id, &t, &held, &crc), 0);
    store.Keep(&t);
    return held;
  }
};

// An earlier version's files, one of them moved already (a stop in the
// middle of the move): a partial is resumed, a stored file is known, a file
// recorded but not named under an old-style temporary name gets its name,
// and the receive directory is left with that file and the state directory.
TEST_F(StateDir, OldFilesMoveInAndAreUsed) {
  const std::string part = Pattern(3000, 1), stored = Pattern(500, 2), named = Pattern(700, 3);
  const FileIdentity part_id{"BIG.ZIP", part.size(), 1700000000, "100/001"};
  const FileIdentity stored_id{"G0001001.100", stored.size(), 1700000000, "100/001"};
  const FileIdentity named_id{"NEWS.TXT", named.size(), 1700000000, "100/001"};
  const std::string partial = hslink::PartialName(part_id);
  WriteFile("RECV/" + partial, part.substr(0, 1000));
  MakeDir("RECV/.palvo");
  ASSERT_EQ(hslink::WriteIdentity(Host("RECV/.palvo"), partial, part_id), 0);  // moved before the stop
  const std::string old_temp = ".hslink-4242-1-1.tmp";
  WriteFile("RECV/" + old_temp, named);
  WriteFile("RECV/" + std::string(hslink::kRecordName),
            hslink::FormatRecordLine(Entry(stored_id, stored, ".hslink-4242-1-0.tmp", "G0001001.100")) +
                hslink::FormatRecordLine(Entry(named_id, named, old_temp, "NEWS.TXT")));

  ReceiveStore store(Host("RECV"), true, false, -1, "100/001");
  std::vector<ReceiveStore::Recovered> recovered;
  ASSERT_TRUE(Open(store, &recovered));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].name, "NEWS.TXT");
  EXPECT_EQ(ReadWholeFile(Host("RECV/NEWS.TXT")), named);
  EXPECT_EQ(Entries("RECV"), (std::vector<std::string>{".palvo", "NEWS.TXT"}));
  RecordEntry found;
  EXPECT_TRUE(store.Stored(stored_id, &found));
  EXPECT_EQ(Held(store, part_id), 1000u);
  EXPECT_EQ(Entries("RECV/.palvo"),
            (std::vector<std::string>{hslink::IdentityName(partial), partial, hslink::kRecordName}));
}

// A name taken in both places: the record's old entries go before the new
// ones, the longer of two partials stays, an old identity file goes, and
// any other file stays where it is.
TEST_F(StateDir, ANameTakenInBothPlaces) {
  const FileIdentity old_id{"OLD.ZIP", 100, 1700000000, "100/001"};
  const FileIdentity new_id{"NEW.ZIP", 200, 1700000000, "100/001"};
  const FileIdentity long_id{"LONG.ZIP", 5000, 1700000000, "100/001"};
  const FileIdentity short_id{"SHORT.ZIP", 5000, 1700000000, "100/001"};
  const std::string old_data = Pattern(100, 4), new_data = Pattern(200, 5);
  WriteFile("RECV/" + std::string(hslink::kRecordName),
            hslink::FormatRecordLine(Entry(old_id, old_data, ".hslink-t-1-1", "OLD.ZIP")));
  WriteFile("RECV/.palvo/" + std::string(hslink::kRecordName),
            hslink::FormatRecordLine(Entry(new_id, new_data, ".hslink-t-1-2", "NEW.ZIP")));
  // The old partial is the longer of LONG.ZIP's, the new one of SHORT.ZIP's.
  for (const auto& [id, old_bytes, new_bytes] :
       {std::make_tuple(long_id, 3000, 1000), std::make_tuple(short_id, 1000, 2000)}) {
    const std::string partial = hslink::PartialName(id);
    WriteFile("RECV/" + partial, Pattern(static_cast<size_t>(old_bytes), 6));
    WriteFile("RECV/.palvo/" + partial, Pattern(static_cast<size_t>(new_bytes), 6));
    ASSERT_EQ(hslink::WriteIdentity(Host("RECV"), partial, id), 0);
    ASSERT_EQ(hslink::WriteIdentity(Host("RECV/.palvo"), partial, id), 0);
  }
  WriteFile("RECV/.hslink-t-9-9", "old");
  WriteFile("RECV/.palvo/.hslink-t-9-9", "new");

  ReceiveStore store(Host("RECV"), true, false, -1, "100/001");
  ASSERT_TRUE(Open(store));
  RecordEntry found;
  EXPECT_TRUE(store.Stored(old_id, &found));
  EXPECT_TRUE(store.Stored(new_id, &found));
  EXPECT_EQ(Held(store, long_id), 3000u);
  EXPECT_EQ(Held(store, short_id), 2000u);
  EXPECT_EQ(Entries("RECV"), (std::vector<std::string>{".hslink-t-9-9", ".palvo"}));
  EXPECT_EQ(ReadWholeFile(Host("RECV/.hslink-t-9-9")), "old");
}

// A plain file where the state directory goes: the store does not open, and
// says why; the file stays as it was.
TEST_F(StateDir, AFileInTheWayIsAClearError) {
  WriteFile("RECV/.palvo", "someone's file");
  ReceiveStore store(Host("RECV"), true, false);
  std::string error;
  EXPECT_FALSE(store.Open(&error, time(nullptr), nullptr));
  EXPECT_NE(error.find(Host("RECV/.palvo")), std::string::npos) << error;
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
  EXPECT_EQ(ReadWholeFile(Host("RECV/.palvo")), "someone's file");
}

// The state directory is made with the reach of the files in it.
TEST_F(StateDir, IsMadeWhenMissing) {
  ReceiveStore store(Host("RECV"), true, false);
  ASSERT_TRUE(Open(store));
  struct stat st;
  ASSERT_EQ(stat(Host("RECV/.palvo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

}  // namespace
}  // namespace hslink_test
