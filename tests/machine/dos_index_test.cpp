// Name lookups go through an index of each directory; what other processes
// do to a directory is seen, and a rename never replaces a file the index
// has not seen yet.
#include <cctype>

#include "dos_fixture.h"
#include "machine/dos/dos.h"

namespace dos = machine::dos;

namespace {

class DosIndexTest : public DosTest {};

TEST_F(DosIndexTest, ChangesMadeBehindTheIndexAreSeen) {
  Dir("MAILIN");
  Put("MAILIN/A.TXT", "a");
  ASSERT_EQ(dos::FindFiles("C:\\MAILIN\\B.TXT", dos::kAttrArchive).size(), 0u);  // the index is built
  // Another program adds and removes files directly.
  Put("MAILIN/b.txt", "b");
  std::filesystem::remove(Host("MAILIN/A.TXT"));
  // Whatever the index says a moment later, a rename onto the new file is
  // refused as taken, and the next look sees the directory as it is.
  Put("MAILIN/C.TXT", "c");
  int error = dos::Rename("C:\\MAILIN\\C.TXT", "C:\\MAILIN\\B.TXT");
  EXPECT_EQ(error, dos::kAccessDenied);
  EXPECT_TRUE(dos::LastRenameFoundNameTaken());
  EXPECT_EQ(Get("MAILIN/b.txt"), "b");
  auto found = dos::FindFiles("C:\\MAILIN\\B.TXT", dos::kAttrArchive);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "B.TXT");
  EXPECT_TRUE(dos::FindFiles("C:\\MAILIN\\A.TXT", dos::kAttrArchive).empty());
}

TEST_F(DosIndexTest, OwnRenamesAndDeletesKeepTheIndexRight) {
  Dir("WORK");
  Dir("IN");
  for (int i = 0; i < 50; ++i) Put("WORK/F" + std::to_string(i) + ".DAT", "x");
  ASSERT_TRUE(dos::FindFiles("C:\\IN\\F0.DAT", dos::kAttrArchive).empty());
  for (int i = 0; i < 50; ++i) {
    std::string name = "F" + std::to_string(i) + ".DAT";
    ASSERT_EQ(dos::Rename("C:\\WORK\\" + name, "C:\\IN\\" + name), dos::kOk);
    EXPECT_FALSE(dos::LastRenameFoundNameTaken());
    EXPECT_EQ(dos::FindFiles("C:\\IN\\" + name, dos::kAttrArchive).size(), 1u);
    EXPECT_TRUE(dos::FindFiles("C:\\WORK\\" + name, dos::kAttrArchive).empty());
  }
  EXPECT_EQ(dos::Erase("C:\\IN\\F7.DAT"), dos::kOk);
  EXPECT_TRUE(dos::FindFiles("C:\\IN\\F7.DAT", dos::kAttrArchive).empty());
  EXPECT_EQ(dos::FindFiles("C:\\IN\\*.DAT", dos::kAttrArchive).size(), 49u);
}

// Of two files whose names differ only in case, the one spelled in upper
// case (as this system writes names) is the one a DOS name opens, whichever
// the directory lists first: with the index up to date, and with the
// directory changed behind it.
TEST_F(DosIndexTest, TheUpperCaseSpellingStandsForItsName) {
  constexpr int kPairs = 16;  // enough that directory order puts some lower-case spelling first
  Dir("MAILIN");
  auto name = [](int i) { return "NOTE" + std::to_string(i) + ".TXT"; };
  for (int i = 0; i < kPairs; ++i) {
    std::string lower = name(i);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Put("MAILIN/" + lower, "lower");
    Put("MAILIN/" + name(i), "upper");
  }
  auto read = [](const std::string& n) {
    dos::TextFile f;
    std::string line;
    if (f.Reset("C:\\MAILIN\\" + n) != dos::kOk || f.ReadLn(line) != dos::kOk) line = "(not read)";
    f.Close();
    return line;
  };
  ASSERT_EQ(dos::FindFiles("C:\\MAILIN\\*.*", dos::kAttrArchive).size(), static_cast<size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) EXPECT_EQ(read(name(i)), "upper") << name(i);
  Put("MAILIN/OTHER.TXT", "o");  // behind the index
  for (int i = 0; i < kPairs; ++i) EXPECT_EQ(read(name(i)), "upper") << name(i);
}

}  // namespace
