// The receiver's record of stored files: lines that read back as written,
// bounds kept by a rewrite, a torn line healed, and what another transfer
// on the same directory appended seen at the next look.
#include "hslink/record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::ReceivedRecord;
using hslink::RecordEntry;

FileIdentity Id(const std::string& sent, uint64_t size, const std::string& peer = "") {
  return FileIdentity{sent, size, 1700000000, peer};
}

RecordEntry Entry(const std::string& sent, uint64_t size, int64_t stored_at, const std::string& temp = "T") {
  RecordEntry e;
  e.id = Id(sent, size);
  e.crc = static_cast<uint32_t>(size * 2654435761u);
  e.stored_at = stored_at;
  e.temp = temp;
  e.name = "NAME.DAT";
  return e;
}

class RecordTest : public HslinkTest {
 protected:
  std::string Path() const { return root_ + "/" + hslink::kRecordName; }
};

TEST_F(RecordTest, LinesReadBackAsWritten) {
  // Names as a sender may give them: empty, with spaces, bytes above 127.
  for (const std::string& sent : {std::string(), std::string("G0017077.123"), std::string("two words"),
                                 std::string("\xff\x01:\\x")}) {
    RecordEntry in = Entry(sent, 123456789012ull, 1800000000);
    RecordEntry out;
    ASSERT_TRUE(hslink::ParseRecordLine(hslink::FormatRecordLine(in).substr(0, hslink::FormatRecordLine(in).size() - 1),
                                        &out));
    EXPECT_EQ(out.id.sent_name, sent);
    EXPECT_EQ(out.id.size, in.id.size);
    EXPECT_EQ(out.id.mtime, in.id.mtime);
    EXPECT_EQ(out.crc, in.crc);
    EXPECT_EQ(out.stored_at, in.stored_at);
    EXPECT_EQ(out.temp, in.temp);
    EXPECT_EQ(out.name, in.name);
  }
  // Who sent it reads back too; a line without it (older) names nobody.
  RecordEntry in = Entry("X", 1, 2);
  in.id.peer = "100/001";
  RecordEntry out;
  const std::string line = hslink::FormatRecordLine(in);
  ASSERT_TRUE(hslink::ParseRecordLine(line.substr(0, line.size() - 1), &out));
  EXPECT_EQ(out.id.peer, "100/001");
  ASSERT_TRUE(hslink::ParseRecordLine("5 1 1700000000 9e3779b1 T NAME.DAT 41", &out));
  EXPECT_EQ(out.id.peer, "");
  EXPECT_EQ(out.id.sent_name, "A");
  RecordEntry e;
  EXPECT_FALSE(hslink::ParseRecordLine("12 34 garbage", &e));
}

// Too many entries, or entries too old, are dropped by a rewrite at the next
// load, but never one whose temporary file is still to be named.
TEST_F(RecordTest, BoundsAreKeptAndPendingFilesSurviveTheRewrite) {
  const int64_t now = 2000000000;
  const int64_t old = now - hslink::kRecordAge - 2 * 24 * 3600;
  std::ofstream out(Path(), std::ios::binary);
  out << hslink::FormatRecordLine(Entry("OLD.PND", 1, old, ".hslink-p-pending"));
  out << hslink::FormatRecordLine(Entry("OLD.GON", 2, old, ".hslink-p-gone"));
  const size_t young = hslink::kRecordEntries + hslink::kRecordEntries / 4 + 10;
  for (size_t i = 0; i < young; ++i) out << hslink::FormatRecordLine(Entry("F" + std::to_string(i), 100 + i, now - 10));
  out.close();
  WriteFile(".hslink-p-pending", "x");

  ReceivedRecord record(root_);
  int err = 0;
  ASSERT_TRUE(record.Load(now, &err)) << err;
  const auto entries = record.Entries();
  EXPECT_EQ(entries.size(), hslink::kRecordEntries + 1);
  RecordEntry found;
  EXPECT_TRUE(record.Find(Id("OLD.PND", 1), &found));
  EXPECT_FALSE(record.Find(Id("OLD.GON", 2), &found));
  EXPECT_FALSE(record.Find(Id("F0", 100), &found));  // among the oldest of the young
  EXPECT_TRUE(record.Find(Id("F" + std::to_string(young - 1), 100 + young - 1), &found));
  // The file on disk says the same to a transfer that reads it afresh.
  ReceivedRecord again(root_);
  ASSERT_TRUE(again.Load(now, &err));
  EXPECT_EQ(again.Entries().size(), entries.size());
}

TEST_F(RecordTest, ATornLineIsEndedAndAnotherTransfersAppendsAreSeen) {
  WriteFile(hslink::kRecordName, hslink::FormatRecordLine(Entry("A", 1, 5)) + "17 99 torn-without-its-end");
  ReceivedRecord mine(root_), theirs(root_);
  int err = 0;
  ASSERT_TRUE(mine.Load(10, &err));
  ASSERT_TRUE(theirs.Load(10, &err));
  ASSERT_EQ(theirs.Append({Entry("B", 2, 6)}), 0);
  RecordEntry found;
  EXPECT_TRUE(mine.Find(Id("A", 1), &found));
  EXPECT_TRUE(mine.Find(Id("B", 2), &found)) << ReadWholeFile(Path());
  ASSERT_EQ(mine.Append({Entry("C", 3, 7)}), 0);
  EXPECT_TRUE(theirs.Find(Id("C", 3), &found));
  EXPECT_TRUE(mine.Find(Id("C", 3), &found));
  EXPECT_FALSE(mine.Find(Id("C", 4), &found));
  // Taken back: gone for both, and from the entries in force.
  RecordEntry back = Entry("C", 3, 8);
  back.revoked = true;
  ASSERT_EQ(theirs.Append({back}), 0);
  EXPECT_FALSE(mine.Find(Id("C", 3), &found));
  EXPECT_FALSE(theirs.Find(Id("C", 3), &found));
  for (const auto& e : mine.Entries()) EXPECT_NE(e.id.sent_name, "C");
}

}  // namespace
}  // namespace hslink_test
