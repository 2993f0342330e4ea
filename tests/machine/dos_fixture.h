// A temporary directory standing for drive C: (and D: when asked for).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "host_files.h"
#include "temp_dir.h"

// Gives each test a temporary directory as drive C: through the PALVO_DRIVE_C setting, with D:
// absent until a test sets it, and takes both settings away afterwards.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    setenv("PALVO_DRIVE_C", root_.c_str(), 1);
    unsetenv("PALVO_DRIVE_D");
  }
  void TearDown() override {
    unsetenv("PALVO_DRIVE_C");
    unsetenv("PALVO_DRIVE_D");
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& content) const { testkit::WriteWholeFile(Host(rel), content); }
  std::string Get(const std::string& rel) const { return testkit::ReadWholeFile(Host(rel)); }
  // symlink_status does not follow links, so a dangling link counts as there.
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Host(rel)));
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }

  // temp_ has to stay above root_, which is initialised from it.
  testkit::TempDir temp_{"dos"};
  std::string root_ = temp_.path();
};
