/*
 * Checks the building of an environment from this process's own variables, a list of NAME=value
 * entries to set and a list of names to drop. The first test puts known variables into the real
 * environment, merges, and looks at the result by whole entry, by name and by position. The second
 * turns such a list into the null-ended pointer array that execve takes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine/runtime/environment.h"

namespace {

// Compares the "=" as well, so a longer name that merely begins with this one is not counted.
size_t Count(const std::vector<std::string>& env, const std::string& name) {
  return static_cast<size_t>(std::count_if(env.begin(), env.end(), [&](const std::string& e) {
    return e.compare(0, name.size() + 1, name + "=") == 0;
  }));
}

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(MergedEnvironment, SetReplacesUnsetDropsAndTheRestIsInherited) {
  setenv("PALVO_ENV_TEST_KEEP", "kept", 1);
  setenv("PALVO_ENV_TEST_SET", "old", 1);
  setenv("PALVO_ENV_TEST_GONE", "gone", 1);
  setenv("PALVO_ENV_TEST_EMPTY", "full", 1);
  const std::vector<std::string> env = machine::MergedEnvironment(
      {"PALVO_ENV_TEST_SET=new", "PALVO_ENV_TEST_EMPTY=", "PALVO_ENV_TEST_ADDED=1"}, {"PALVO_ENV_TEST_GONE"});
  EXPECT_TRUE(Has(env, "PALVO_ENV_TEST_KEEP=kept"));
  EXPECT_TRUE(Has(env, "PALVO_ENV_TEST_SET=new"));
  // Has would also pass with the old entry left beside the new one; the count rules that out.
  EXPECT_EQ(Count(env, "PALVO_ENV_TEST_SET"), 1u);
  // Setting a variable to nothing keeps it, unlike dropping it.
  EXPECT_TRUE(Has(env, "PALVO_ENV_TEST_EMPTY="));
  EXPECT_EQ(Count(env, "PALVO_ENV_TEST_EMPTY"), 1u);
  EXPECT_TRUE(Has(env, "PALVO_ENV_TEST_ADDED=1"));
  EXPECT_EQ(Count(env, "PALVO_ENV_TEST_GONE"), 0u);
  // The set entries come last, in their order.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 3], "PALVO_ENV_TEST_SET=new");
  EXPECT_EQ(env.back(), "PALVO_ENV_TEST_ADDED=1");
  for (const char* name : {"PALVO_ENV_TEST_KEEP", "PALVO_ENV_TEST_SET", "PALVO_ENV_TEST_GONE", "PALVO_ENV_TEST_EMPTY"})
    unsetenv(name);
}

TEST(MergedEnvironment, PointersEndInNull) {
  std::vector<std::string> env = {"A=1", "B=2"};
  const std::vector<char*> pointers = machine::EnvironmentPointers(env);
  ASSERT_EQ(pointers.size(), 3u);
  EXPECT_STREQ(pointers[0], "A=1");
  EXPECT_STREQ(pointers[1], "B=2");
  EXPECT_EQ(pointers[2], nullptr);
}

}  // namespace
