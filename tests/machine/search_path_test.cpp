// The directories of a PATH value: each one once, whatever name it is
// reached by, in the order given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/runtime/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(SplitSearchPath, ListsEachDirectoryOnceByTheFirstNameItIsGiven) {
  testkit::TempDir temp("search-path");
  ASSERT_TRUE(temp.ok());
  const std::string& root = temp.path();
  fs::create_directories(root + "/usr/bin");
  fs::create_directories(root + "/other");
  // /bin as a merged /usr has it.
  fs::create_directory_symlink("usr/bin", root + "/bin");
  const std::string usr = root + "/usr/bin", bin = root + "/bin", other = root + "/other",
                    missing = root + "/missing";
  struct Case {
    std::string path;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"", {}},
      {usr + ":" + bin, {usr}},
      {bin + ":" + other + ":" + usr, {bin, other}},
      {usr + ":" + usr + "/", {usr}},
      // Directories that cannot be looked at are kept as they are: a search
      // finds nothing there.
      {missing + ":" + other + ":" + missing, {missing, other, missing}},
      {other + "::" + other, {other, "."}},
  };
  for (const Case& c : cases) EXPECT_EQ(machine::SplitSearchPath(c.path), c.dirs) << c.path;
}

}  // namespace
