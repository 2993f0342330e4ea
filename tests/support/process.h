// Running the real programs from tests.
#pragma once

#include <string>
#include <vector>

#include "child.h"

// The kit's child runner under the names the end-to-end tests use.
using ProcessResult = testkit::ChildResult;
using ProcessOptions = testkit::ChildOptions;
using BackgroundProcess = testkit::Child;  // a program running beside the test; killed when destroyed

inline ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  return testkit::RunChild(argv, options);
}

// A PALVO.LOG line without its "mm-dd-yy hh:mm:ss  " stamp (other lines as they are).
std::string WithoutStamp(const std::string& line);

// The lines of a text, "\r" dropped.
std::vector<std::string> SplitLines(const std::string& text);

// The processes below `root` (children, their children, ...) whose command
// name is `name`, as /proc shows them now.
std::vector<int> DescendantsNamed(int root, const std::string& name);

// Follows the main thread of `pid` (ptrace) and kills the process with
// SIGKILL when it is about to rename a file for the `nth` time to a path that
// contains `piece` (before that rename happens). False when that did not
// come within `timeout` seconds, the process ended first, or it cannot be
// followed; it is let go then.
bool KillAtRename(int pid, const std::string& piece, int nth, double timeout);
