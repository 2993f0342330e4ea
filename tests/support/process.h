// Running the real programs from tests.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string output;  // standard output and standard error together (standard output alone with errors_apart)
  std::string errors;  // standard error, with errors_apart
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the test's environment
  std::vector<std::string> unset;  // names removed from the environment
  std::string cwd;
  std::string input;  // written to standard input, which is then closed
  double timeout = 60;  // the child is killed after this many seconds
  // A connection put on the child's standard input and output, as inetd and
  // a systemd socket start a program; its standard error is then what is read.
  int call_fd = -1;
  // Standard error read apart from standard output (RunProcess only).
  bool errors_apart = false;
  // A test run as root runs the child as this user (and group of the same
  // number), so that file permissions count for it; -1 runs it as the test.
  int uid = -1;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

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

// A program running beside the test; killed when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of its output, waiting at most `timeout` seconds; false when none came.
  bool ReadLine(std::string* line, double timeout);
  // Waits for the end; false (and the program killed) when it did not end in time.
  bool Wait(double timeout, int* exit_code);
  void Signal(int sig);
  std::string Output();  // everything read so far, and whatever is waiting now
  int pid() const { return pid_; }

 private:
  void Pump(double timeout);
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string all_;
  bool ended_ = false;
  int exit_code_ = -1;
};
