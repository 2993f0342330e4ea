// The receive directory at a transfer's start: what an earlier run left.
// A recorded file whose partial is whole gets its name and is reported as
// received; a recorded file whose partial is not what its entry says never
// got its name, so its entry is taken back and the partial stays for a resume.
#include "hslink/store.h"

#include <gtest/gtest.h>

#include <ctime>

#include "hslink/wire.h"
#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::RecordEntry;
using hslink::ReceiveStore;

class StoreTest : public HslinkTest {
 protected:
  // Writes the partial `content` for `id` and a record entry for the whole
  // file `whole`, as a run stopped between its entry and the rename leaves them.
  void LeaveRecorded(const FileIdentity& id, const std::string& content, const std::string& whole) {
    MakeDir("RECV");
    WriteFile("RECV/" + hslink::PartialName(id), content);
    RecordEntry e;
    e.id = id;
    e.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
    e.stored_at = time(nullptr);
    e.temp = hslink::PartialName(id);
    e.name = "G0001002.100";
    WriteFile("RECV/" + std::string(hslink::kRecordName), hslink::FormatRecordLine(e));
  }
};

TEST_F(StoreTest, ARecordedWholeFileIsNamedAtTheNextStart) {
  const std::string whole = Pattern(5000, 1);
  const FileIdentity id{"G0001002.100", whole.size(), 1700000000, "100/001"};
  LeaveRecorded(id, whole, whole);
  ReceiveStore store(Host("RECV"), true, false);
  std::string error;
  std::vector<ReceiveStore::Recovered> recovered;
  ASSERT_TRUE(store.Open(&error, time(nullptr), &recovered)) << error;
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].name, "G0001002.100");
  EXPECT_EQ(ReadWholeFile(Host("RECV/G0001002.100")), whole);
  EXPECT_EQ(ListDir(Host("RECV")), std::vector<std::string>{"G0001002.100"});
  RecordEntry found;
  EXPECT_TRUE(store.Stored(id, &found));
}

TEST_F(StoreTest, ARecordedFileThatDidNotReachTheDiskIsTakenBack) {
  const std::string whole = Pattern(5000, 2);
  const FileIdentity id{"G0001002.100", whole.size(), 1700000000, "100/001"};
  // The machine stopped while the batch was synced: the entry is on disk,
  // only part of the data is.
  LeaveRecorded(id, whole.substr(0, 3000), whole);
  {
    ReceiveStore store(Host("RECV"), true, false);
    std::string error;
    std::vector<ReceiveStore::Recovered> recovered;
    ASSERT_TRUE(store.Open(&error, time(nullptr), &recovered)) << error;
    EXPECT_TRUE(recovered.empty());
    RecordEntry found;
    EXPECT_FALSE(store.Stored(id, &found));
    EXPECT_EQ(ListDir(Host("RECV")), std::vector<std::string>{hslink::PartialName(id)});
  }
  // And so it stays for the next run, which offers to resume the part.
  ReceiveStore again(Host("RECV"), true, false);
  std::string error;
  ASSERT_TRUE(again.Open(&error, time(nullptr), nullptr)) << error;
  RecordEntry found;
  EXPECT_FALSE(again.Stored(id, &found));
  ReceiveStore::Temp temp;
  uint64_t held = 0;
  uint32_t held_crc = 0;
  ASSERT_EQ(again.Begin(id, &temp, &held, &held_crc), 0);
  EXPECT_EQ(held, 3000u);
  again.Keep(&temp);
}

}  // namespace
}  // namespace hslink_test
