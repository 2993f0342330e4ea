// Running the real programs from tests.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string output;  // standard output and standard error together
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the test's environment
  std::vector<std::string> unset;  // names removed from the environment
  std::string cwd;
  std::string input;  // written to standard input, which is then closed
  double timeout = 60;  // the child is killed after this many seconds
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The lines of a text, "\r" dropped.
std::vector<std::string> SplitLines(const std::string& text);
