/*
 * Sets up the simulated machine for one test and gives the test its files, console lines and log
 * entries. The file helpers take paths relative to drive C: and go through Host, which puts them
 * under root_, the directory that SetUp hands to UseDriveC. A program end reaches RunToExit as a
 * thrown machine::ProgramExit and becomes a return value.
 */
#include "palvo_fixture.h"
#include "process.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "host_files.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace fs = std::filesystem;

void PalvoTest::SetUp() {
  ASSERT_TRUE(temp_.ok());
  testkit::MakeMailDirs(root_);
  testkit::PowerOn(&clock_);
  testkit::UseDriveC(root_);
}

void PalvoTest::TearDown() {
  after_exit_ = nullptr;
  testkit::PowerOff();
}

std::string PalvoTest::Host(const std::string& rel) const { return root_ + "/" + rel; }

void PalvoTest::WriteFile(const std::string& rel, const std::string& content) const {
  testkit::WriteWholeFile(Host(rel), content);
}

std::string PalvoTest::ReadFile(const std::string& rel) const { return testkit::ReadWholeFile(Host(rel)); }

bool PalvoTest::Exists(const std::string& rel) const { return fs::exists(Host(rel)); }

std::vector<std::string> PalvoTest::ListDir(const std::string& rel) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Host(rel)))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order; sorting lets a test compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void PalvoTest::MakeDir(const std::string& rel) const { fs::create_directories(Host(rel)); }

std::vector<std::string> PalvoTest::ConsoleLines() const { return machine::screen::CapturedLines(); }

std::vector<std::string> PalvoTest::LogEntries() const {
  std::vector<std::string> entries;
  std::istringstream in(ReadFile("MAILER/PALVO.LOG"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    entries.push_back(WithoutStamp(line));
  }
  return entries;
}

void PalvoTest::OpenLog() {
  std::string path = HomeFile("PALVO.LOG");
  // Append goes first so that an existing log keeps its entries; Rewrite follows when Append
  // reports an error.
  if (State.LogFile.Append(path) != 0) State.LogFile.Rewrite(path);
  State.TodayText = "06-15-93";
}

int PalvoTest::RunToExit(const std::function<void()>& body) {
  try {
    body();
  } catch (const machine::ProgramExit& e) {
    // Runs only after a ProgramExit, once the locals of body are gone; a body that returns leaves
    // the hook alone.
    if (after_exit_) after_exit_();
    return e.code;
  }
  return -1;
}
