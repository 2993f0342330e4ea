// A test machine for driving PALVO's procedures in-process: a fake clock, a
// captured console, a temporary drive C: with the mail directories and a home
// directory, and a program end that throws instead of exiting.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/line/line.h"
#include "machine/runtime/runtime.h"
#include "script_line.h"
#include "temp_dir.h"

class PalvoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Linux path of a file given relative to drive C: ("MAILOUT/G0017077.123").
  std::string Host(const std::string& rel) const;
  void WriteFile(const std::string& rel, const std::string& content) const;
  std::string ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  std::vector<std::string> ListDir(const std::string& rel) const;  // sorted names
  void MakeDir(const std::string& rel) const;

  std::vector<std::string> ConsoleLines() const;
  // PALVO.LOG's lines with the "mm-dd-yy hh:mm:ss  " stamp removed from stamped lines.
  std::vector<std::string> LogEntries() const;

  // Opens PALVO.LOG in the home directory as start-up does and sets TodayText.
  void OpenLog();
  // Runs `body` until the program ends; returns the exit code, or -1 when it returned.
  int RunToExit(const std::function<void()>& body);

  // Puts a scripted far end behind COMn (16550A unless told otherwise) and
  // opens the port as start-up does: line set to 38400 8N1, 4096-byte buffer.
  machine::ScriptLine* AttachScriptLine(int port = 1);

  testkit::TempDir temp_{"test"};
  std::string root_ = temp_.path();  // the Linux directory of drive C:
  std::function<void()> after_exit_;  // a new run's start after the program ended (the port opened again)
  machine::FakeClock clock_;
};
