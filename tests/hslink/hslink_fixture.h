// A drive C: in a temporary directory, files with known contents, and two
// transfer programs run in-process on the two ends of a line simulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linesim.h"
#include "hslink/run.h"
#include "host_files.h"
#include "temp_dir.h"

namespace hslink_test {

using testkit::Pattern;
using testkit::ReadWholeFile;
bool HostFileExists(const std::string& path);
// Names in a host directory, dot-files included (but the receiver's record), sorted.
std::vector<std::string> ListDir(const std::string& dir);
// The lines of a log as written (CR LF checked: every line must end in it).
std::vector<std::string> LogLines(const std::string& host_path, bool* crlf_ok = nullptr);

struct EndResult {
  int rc = -1;
  hslink::Engine::Stats stats;
  std::vector<std::string> log;
  std::string console;
};

class HslinkTest : public ::testing::Test {
 protected:
  // A drive C: of its own each time (a test may start afresh within itself).
  void SetUp() override;
  void TearDown() override;

  // Linux path of a DOS path below the test's drive C: ("A\\X" -> root/A/X).
  std::string Host(const std::string& rel) const;
  void MakeDir(const std::string& rel);
  void WriteFile(const std::string& rel, const std::string& data);
  // Writes a send list (DOS paths, CR LF) at `rel`.
  void WriteList(const std::string& rel, const std::vector<std::string>& dos_paths);

  // Arguments as PALVO gives them, for side "A" or "B": list C:\<side>.LST
  // (when `with_list`), receive dir C:\<side>IN, log C:\<side>.LOG.
  std::vector<std::string> Args(const std::string& side, bool with_list, bool variants = true) const;

  struct PairOptions {
    hslink::RunHooks hooks;      // common tweaks (limits); line_fd is set here
    double b_starts_after = 0;   // seconds
  };
  // Runs both ends on the simulator's two ends until both have ended.
  void RunPair(hslink::LineSim& sim, const std::vector<std::string>& args_a,
               const std::vector<std::string>& args_b, const PairOptions& o, EndResult* a, EndResult* b);

  std::unique_ptr<testkit::TempDir> temp_;
  std::string root_;
};

}  // namespace hslink_test
