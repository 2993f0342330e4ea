// The stand-in PC runtime: clock, idle waiting, program exit with its chain of
// exit handlers, the run-time error stop, the environment and child programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

// ---- Clock ---------------------------------------------------------------

struct DateTime {
  int year = 1980, month = 1, day = 1;               // local date
  int hour = 0, minute = 0, second = 0, hundredths = 0;  // local time of day
};

// A source of time. The real one reads the system clock; tests install a
// FakeClock so that no test has to sleep to see a time limit.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() = 0;
  // Lets time pass: at most `seconds`, less when something wakes the machine
  // (a byte stored by a line thread, a key). A fake clock simply advances.
  virtual void Idle(double seconds) = 0;
};

// A clock the test sets and advances. Idle() advances it by the time asked.
class FakeClock : public Clock {
 public:
  explicit FakeClock(DateTime start = {1993, 6, 15, 14, 3, 7, 0});
  DateTime Now() override;
  void Idle(double seconds) override;
  void Set(DateTime t);
  void Advance(double seconds);  // rolls over midnight into the next day
  double SecondsOfDay() const;
  double Elapsed() const { return elapsed_; }

 private:
  DateTime start_;
  double elapsed_ = 0;  // seconds since start_, in hundredths resolution
};

DateTime Now();
// Seconds since the machine started, from the current clock (a fake clock's
// own elapsed time); never goes back, also across midnight.
double Uptime();
// Seconds on the system's monotonic clock, whatever clock the machine runs
// on: for the event loops of the programs that take no machine clock.
double SteadySeconds();
// Installs `clock` for the whole machine; nullptr puts the real clock back.
void SetClock(Clock* clock);
Clock& CurrentClock();

// How long one idle step of a polling wait lasts at most. A wait that finds
// nothing calls Idle(); a line thread that stores a byte wakes it at once.
constexpr double kIdleQuantum = 0.05;
void Idle(double max_seconds = kIdleQuantum);
// Ends a real Idle() early; safe from any thread.
void Wake();
// Descriptors whose readiness also ends a real Idle() (the keyboard's stdin).
void AddWaitFd(int fd);
void RemoveWaitFd(int fd);
// Work run after every Idle() on the main flow (pumping lines that have no
// thread of their own, scripted keys). Returns an id for RemoveIdleHook.
int AddIdleHook(std::function<void()> hook);
void RemoveIdleHook(int id);

// ---- Program exit ----------------------------------------------------------

// The exit handler chain: Halt() calls ExitProc, clearing it first, until no
// handler is left. A handler that wants the previous one to run after it puts
// that one back into ExitProc before it returns.
using ExitHandler = void (*)();
extern ExitHandler ExitProc;
extern int ExitCode;

// Runs the exit handlers once, then the machine's own shutdown steps (the
// terminal restore), then ends the program with `code`.
[[noreturn]] void Halt(int code);
// The run-time error stop: exit handlers, then the console line
// "Runtime error NNN at <place>." and the exit code `code & 0xFF`.
[[noreturn]] void RunError(int code, std::string_view place);

// What Halt() finally does. The default flushes standard output and ends the
// process. In-process tests install ThrowProgramExit and catch ProgramExit.
struct ProgramExit {
  int code;
};
using FinalExit = void (*)(int code);
void SetFinalExit(FinalExit fn);
[[noreturn]] void ThrowProgramExit(int code);
// Machine parts register steps that must run at every end (terminal restore).
void AddShutdownStep(std::function<void()> step);
// Puts the exit state back to power-on (tests): no handlers, code 0.
void ResetExitState();
// Turns SIGINT, SIGTERM and SIGHUP into an orderly Halt(128 + signal) that
// runs the exit handlers; called once by a program's main.
void InstallSignalExit();

// ---- Environment and child programs ------------------------------------------

std::string GetEnv(std::string_view name);  // empty when unset

// Runs a program without a shell and waits for it. `args` become argv[1..].
// `extra_env` entries ("NAME=value") are added to the inherited environment;
// `keep_fds` are descriptors the child inherits under the same numbers.
// Returns the exit code, or -1 when it could not be started (then
// `*start_error`, when given, is the errno; else 0). The child gets SIGTERM
// when the calling thread ends (with the process, however it ends), so call
// it from the program's main flow.
int RunProgram(const std::string& host_path, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::vector<int>& keep_fds,
               int* start_error = nullptr);

// How a child program is started besides its arguments.
struct ChildOptions {
  std::vector<std::string> extra_env;  // "NAME=value" entries added to the inherited environment
  std::vector<std::string> unset_env;  // names left out of it
  std::vector<int> keep_fds;           // descriptors inherited under the same numbers
  // When set: standard input is /dev/null, standard output and error are
  // appended to this Linux file, so nothing of the child reaches the terminal
  // or a line that this program's own output may stand on.
  std::string output_path;
  bool own_session = false;  // a session of its own: no controlling terminal
  bool close_others = false;  // no descriptor above 2 but keep_fds reaches it
};

// A child program started without a shell and not waited for. It gets
// SIGTERM when the thread that started it ends (with the process, however it
// ends), so start it from the program's main flow. One still running when
// the object goes is killed and reaped.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // False with `*error` (errno) when it could not be started.
  bool Start(const std::string& host_path, const std::vector<std::string>& args, const ChildOptions& options,
             int* error);
  // A descriptor that becomes readable when the child has ended, or -1.
  int WaitFd() const { return pidfd_; }
  // Whether it has ended (reaps it); its code is then ExitCode().
  bool Ended();
  // Waits until it has ended; its exit code.
  int Wait();
  // Its exit code, or 128 + the signal that ended it.
  int ExitCode() const { return code_; }
  void Signal(int sig);
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

// The directories of a Linux PATH value (":"-separated; an empty entry is
// "."), each directory once: a later name of one already listed is left out.
std::vector<std::string> SplitSearchPath(std::string_view path);
// Every regular file in `dir` whose name equals one of `names` in any letter
// case, as full Linux paths in the order the directory lists them.
std::vector<std::string> FindNamedFiles(const std::string& dir, const std::vector<std::string>& names);
// Whether `host_path` is a regular file this process may execute.
bool IsExecutable(const std::string& host_path);
// The first regular, executable file in `dir` whose name equals one of `names`
// in any letter case; its full Linux path, or empty.
std::string FindProgram(const std::string& dir, const std::vector<std::string>& names);

}  // namespace machine
