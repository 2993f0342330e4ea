// Name lookups go through an index of each directory; what other processes
// do to a directory is seen, and a rename never replaces a file the index
// has not seen yet.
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

}  // namespace
