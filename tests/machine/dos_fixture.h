// A temporary directory standing for drive C: (and D: when asked for).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "host_files.h"

class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palvo-dos-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("PALVO_DRIVE_C", root_.c_str(), 1);
    unsetenv("PALVO_DRIVE_D");
  }
  void TearDown() override {
    unsetenv("PALVO_DRIVE_C");
    unsetenv("PALVO_DRIVE_D");
    std::filesystem::remove_all(root_);
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& content) const { testkit::WriteWholeFile(Host(rel), content); }
  std::string Get(const std::string& rel) const { return testkit::ReadWholeFile(Host(rel)); }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Host(rel)));
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }

  std::string root_;
};
