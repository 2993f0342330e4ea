// Programs run from tests and benchmarks: to their end within a time limit
// with their output captured (RunChild), or beside the caller with their
// output read line by line as it comes (Child). Deadlines and line times are
// machine::SteadySeconds() values (the monotonic clock, the same in every
// process); every wait has a bound and wakes on the pipe or on the program's
// end. A child runs in a process group of its own, which is killed when its
// Child goes, so that nothing it started outlives the test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "incoming.h"

namespace testkit {

// The bound of a wait for something that is bound to come; never a timing check.
constexpr double kEventWait = 10.0;

struct ChildOptions {
  std::vector<std::string> env;    // "NAME=value" in place of the inherited entry ("NAME=" empties it)
  std::vector<std::string> unset;  // names left out of the environment
  std::string cwd;                 // empty: the caller's
  std::string input;               // written to standard input, which is then closed; /dev/null when empty
  double timeout = 60;             // RunChild kills the child after this many seconds
  // A connection put on standard input and output, as inetd and a systemd
  // socket start a program; standard error is then what is read.
  int call_fd = -1;
  int fd3 = -1;                // handed to the child as descriptor 3 (a connected line)
  bool errors_apart = false;   // standard error read on its own (Errors()), not with standard output
  // A caller running as root runs the child as this user (and the group of
  // the same number), so that file permissions count for it; -1: as itself.
  int uid = -1;
  // The largest file the child may write (0: no limit); a write past it
  // fails with EFBIG (SIGXFSZ is ignored), as on a full quota.
  rlim_t file_size_limit = 0;
};

struct ChildResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string output;  // standard output and error together (standard output alone with errors_apart)
  std::string errors;  // standard error, with errors_apart
  bool timed_out = false;
};

// Runs argv (argv[0] the program's path) to its end; killed, and timed_out,
// when it has not ended after options.timeout seconds.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

class Child {
 public:
  struct Line {
    std::string text;  // "\r" dropped
    double at;         // when it was read
  };

  Child() = default;
  Child(const std::vector<std::string>& argv, const ChildOptions& options) { Start(argv, options); }
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv (argv[0] the program's path); false when it could not be
  // started. A program that cannot be executed ends with 127.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  double started() const { return started_; }
  double ended() const { return ended_at_; }
  int exit_code() const { return exit_code_; }  // -1 until it has ended
  const rusage& usage() const { return usage_; }
  // The lines of its output read so far (a last one without a line end
  // counts once the output has ended).
  const std::vector<Line>& lines() const { return lines_; }

  // Everything it wrote so far, as it came (taking in what waits first).
  std::string Output();
  // Its standard error, when read apart.
  std::string Errors();

  // The next line not yet read through ReadLine or NextLineWith; false when
  // none comes within `timeout` seconds.
  bool ReadLine(std::string* line, double timeout);
  // The next such line that contains `text` (the lines before it count as
  // read); empty when none comes in time.
  std::string NextLineWith(const std::string& text, double timeout = kEventWait);
  // When the first line at or after line `from` that contains `text` was
  // read, waiting until `deadline`; negative when it did not come.
  double WaitForLine(const std::string& text, double deadline, size_t from = 0);
  // Takes in what it writes for `seconds`, or until its output ends.
  void ReadFor(double seconds);

  // Reads its output until it has ended (true) or `deadline` passes (false,
  // still running).
  bool WaitUntil(double deadline);
  bool Wait(double timeout);
  // The same with its exit code; killed when it did not end in time.
  bool Wait(double timeout, int* exit_code);
  // Its exit code, or -1 when it did not end in time (still running).
  int WaitForExit(double timeout = kEventWait);

  // A signal to the program itself (not its group) while it runs.
  void Signal(int sig);
  // SIGKILL to its group, then reaped.
  void Kill();

 private:
  // One wait, until `deadline`, for output, room for input or the end;
  // false when nothing happened.
  bool Pump(double deadline);
  void Reap();
  void WriteInput();
  bool NextLine(const std::string& text, double deadline, std::string* line);
  bool OutputEnded() const { return out_.ended() && err_.ended(); }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  std::string input_;
  size_t input_sent_ = 0;
  Incoming out_, err_;
  size_t split_ = 0;  // how much of out_ is cut into lines
  std::vector<Line> lines_;
  size_t cursor_ = 0;  // the first line ReadLine and NextLineWith have not given
  bool reaped_ = false;
  int exit_code_ = -1;
  double started_ = 0, ended_at_ = 0;
  rusage usage_{};
};

}  // namespace testkit
