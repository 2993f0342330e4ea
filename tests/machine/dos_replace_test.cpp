// Replace: a file written anew put in the place of another in one step.
#include <filesystem>

#include "dos_fixture.h"
#include "machine/dos/dos.h"

namespace dos = machine::dos;
namespace fs = std::filesystem;

namespace {

using DosReplace = DosTest;

std::vector<std::string> Found(const std::string& pattern) {
  std::vector<std::string> names;
  for (const dos::SearchRec& r : dos::FindFiles(pattern, dos::kAttrArchive)) names.push_back(r.name);
  return names;
}

TEST_F(DosReplace, TakesTheOldNameInWhateverCaseItHasAndTheSearchSeesIt) {
  Put("MAILOUT/R0001045.123", "old");
  Put("MAILOUT/.new-r0001045.123", "new");
  // The search has the directory in its index before the change.
  EXPECT_EQ(Found("C:\\MAILOUT\\R0???045.123"), (std::vector<std::string>{"R0001045.123"}));
  EXPECT_EQ(dos::Replace("C:\\MAILOUT\\.new-r0001045.123", "C:\\MAILOUT\\r0001045.123"), dos::kOk);
  EXPECT_EQ(Get("MAILOUT/R0001045.123"), "new");
  EXPECT_FALSE(Exists("MAILOUT/r0001045.123"));
  EXPECT_FALSE(Exists("MAILOUT/.new-r0001045.123"));

  // A name not taken yet is made, and the search sees it at once.
  Put("MAILOUT/.new-2", "second");
  EXPECT_EQ(dos::Replace("C:\\MAILOUT\\.new-2", "C:\\MAILOUT\\R0002045.123"), dos::kOk);
  EXPECT_EQ(Found("C:\\MAILOUT\\R0???045.123"), (std::vector<std::string>{"R0001045.123", "R0002045.123"}));
  EXPECT_EQ(Get("MAILOUT/R0002045.123"), "second");
}

TEST_F(DosReplace, RefusesWithoutTouchingEitherFile) {
  Put("MAILOUT/R0001045.123", "old");
  Put("MAILWORK/NEW", "new");
  struct Case {
    const char* from;
    const char* to;
    int error;
  };
  const Case cases[] = {
      {"C:\\MAILOUT\\NONE", "C:\\MAILOUT\\R0001045.123", dos::kFileNotFound},
      {"C:\\NOPE\\NEW", "C:\\MAILOUT\\R0001045.123", dos::kPathNotFound},
      {"C:\\MAILWORK\\NEW", "C:\\NOPE\\R0001045.123", dos::kPathNotFound},
      // Only within one directory: a move is Rename's, which never replaces.
      {"C:\\MAILWORK\\NEW", "C:\\MAILOUT\\R0001045.123", dos::kAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::Replace(c.from, c.to), c.error) << c.from << " " << c.to;
    EXPECT_EQ(Get("MAILOUT/R0001045.123"), "old");
    EXPECT_EQ(Get("MAILWORK/NEW"), "new");
  }
}

}  // namespace
