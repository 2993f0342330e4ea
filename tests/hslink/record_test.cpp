// The receiver's record of stored files: lines that read back as written,
// bounds kept by a rewrite, a torn line healed, and what another transfer
// on the same directory appended seen at the next look.
#include "hslink/record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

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

// A look-up reads only the lines that hold the file's sent name as a field,
// and of those the newest for the very file decides: the same bytes in
// another field or another line's name, another sender, another size, the
// older line format and a taking back must all come out as when every line
// was read.
TEST_F(RecordTest, TheNewestLineOfTheVeryFileDecides) {
  const std::string x = hslink::HexField("X");  // "58"
  auto entry = [](const std::string& sent, uint64_t size, const std::string& peer, const std::string& temp,
                  int64_t at) {
    RecordEntry e = Entry(sent, size, at, temp);
    e.id.peer = peer;
    return e;
  };
  RecordEntry back = entry("Z", 9, "100/001", "TZ", 4);
  back.revoked = true;
  RecordEntry again = entry("Z", 9, "100/001", "TZ2", 6);
  std::string text;
  text += hslink::FormatRecordLine(entry("X", 1, "", x, 1));           // X, its temp spelled like its hex name
  text += hslink::FormatRecordLine(entry("Y", 1, "", x, 2));           // another file holding "58" as a field
  text += "3 1 1700000000 0000002a T58 NAME.DAT " + x + "\n";          // X of 1 again, the older format
  text += hslink::FormatRecordLine(entry("X", 1, "100/001", "TP", 3));  // X from a named sender
  text += hslink::FormatRecordLine(entry("Z", 9, "100/001", "TZ", 3));
  text += hslink::FormatRecordLine(back);                                // Z taken back...
  text += "17 99 torn " + x + " without\n";                              // ...a line that reads as none...
  text += hslink::FormatRecordLine(again);                               // ...and stored again
  text += hslink::FormatRecordLine(entry("", 5, "", "TE", 7));           // no sent name at all
  WriteFile(hslink::kRecordName, text);

  ReceivedRecord record(root_);
  int err = 0;
  ASSERT_TRUE(record.Load(10, &err)) << err;
  struct Case {
    FileIdentity id;
    bool found;
    std::string temp;
  } cases[] = {
      {Id("X", 1), true, "T58"},       // the older line is newer than the first
      {Id("X", 1, "100/001"), true, "TP"},
      {Id("X", 2), false, ""},
      {Id("Y", 1), true, x},
      {Id("Z", 9, "100/001"), true, "TZ2"},
      {Id("", 5), true, "TE"},
      {Id("", 6), false, ""},
  };
  for (const auto& c : cases) {
    RecordEntry found;
    EXPECT_EQ(record.Find(c.id, &found), c.found) << c.id.sent_name << " " << c.id.size << " " << c.id.peer;
    if (c.found) { EXPECT_EQ(found.temp, c.temp) << c.id.sent_name; }
  }
  // What a start finishes: the entries in force that name the given files,
  // oldest first; a superseded or taken-back entry's file is not named.
  std::vector<std::string> named;
  for (const auto& e : record.EntriesNaming({"TZ2", "TZ", "T58", "TP", x, "NONE"})) named.push_back(e.temp);
  EXPECT_EQ(named, (std::vector<std::string>{x, "T58", "TP", "TZ2"}));
  // The same as every entry in force, filtered.
  std::vector<std::string> all;
  for (const auto& e : record.Entries())
    if (e.temp != "TE") all.push_back(e.temp);
  EXPECT_EQ(all, named);
}

// Many calls filing at once: the start's list, found in two passes, must
// be what reading every line decides, for records mixing few names and
// senders, files stored again and taken back, the older format and lines
// that read as none, each hidden file named by several lines.
TEST_F(RecordTest, TheStartsListMatchesEveryLineRead) {
  std::mt19937 rng(25);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 120; ++i) {
      RecordEntry e = Entry(pick(3) ? "G0001002.100" : "G0002002.100", 2000 + pick(3), i,
                            ".hslink-p-" + std::to_string(pick(12)));
      e.id.peer = pick(4) ? "100/10" + std::to_string(pick(3)) : "";
      e.revoked = pick(6) == 0;
      std::string line = hslink::FormatRecordLine(e);
      if (pick(10) == 0 && e.id.peer.empty()) line = line.substr(0, line.size() - 3) + "\n";  // older format
      if (pick(15) == 0) line = "17 torn " + e.temp + "\n";
      text += line;
    }
    WriteFile(hslink::kRecordName, text);
    std::vector<std::string> hidden;
    for (int t = 0; t < 12; ++t)
      if (pick(2)) hidden.push_back(".hslink-p-" + std::to_string(t));
    ReceivedRecord record(root_);
    int err = 0;
    ASSERT_TRUE(record.Load(200, &err)) << err;
    std::vector<std::string> want, got;
    const std::set<std::string> wanted(hidden.begin(), hidden.end());
    for (const auto& e : record.Entries())
      if (wanted.count(e.temp)) want.push_back(e.temp + "@" + std::to_string(e.stored_at));
    for (const auto& e : record.EntriesNaming(hidden)) got.push_back(e.temp + "@" + std::to_string(e.stored_at));
    ASSERT_EQ(got, want) << "round " << round << "\n" << text;
  }
}

}  // namespace
}  // namespace hslink_test
