// A temporary directory standing for drive C: (and D: when asked for).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  void Put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary) << content;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Host(rel)));
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }

  std::string root_;
};
