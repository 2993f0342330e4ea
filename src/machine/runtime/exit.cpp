// Program exit: the chain of exit handlers, the run-time error stop, signals.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/runtime/diagnostics.h"
#include "machine/runtime/runtime.h"

namespace machine {

ExitHandler ExitProc = nullptr;
int ExitCode = 0;

namespace {

[[noreturn]] void DefaultFinalExit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code & 0xFF);
}

FinalExit g_final = DefaultFinalExit;

std::vector<std::function<void()>>& ShutdownSteps() {
  static auto* steps = new std::vector<std::function<void()>>;
  return *steps;
}

std::recursive_mutex& HaltMutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}
bool g_halting = false;

[[noreturn]] void EndProgram(int code, const std::string* message) {
  std::unique_lock<std::recursive_mutex> lock(HaltMutex());
  if (!g_halting) {
    g_halting = true;
    ExitCode = code;
    // Each handler is taken off the chain before it runs; it may put the
    // previous one back, which then runs next.
    while (ExitProc != nullptr) {
      ExitHandler handler = ExitProc;
      ExitProc = nullptr;
      handler();
    }
    if (message) diagnostics::ConsoleLine(*message);
    for (auto& step : ShutdownSteps()) step();
  }
  g_halting = false;
  lock.unlock();
  g_final(code & 0xFF);
  std::abort();  // a final exit that returns is a programming error
}

}  // namespace

void Halt(int code) { EndProgram(code, nullptr); }

void RunError(int code, std::string_view place) {
  std::string number = std::to_string(code & 0xFF);
  while (number.size() < 3) number.insert(number.begin(), '0');
  std::string message = "Runtime error " + number + " at " + std::string(place) + ".";
  EndProgram(code, &message);
}

void SetFinalExit(FinalExit fn) { g_final = fn ? fn : DefaultFinalExit; }

void ThrowProgramExit(int code) { throw ProgramExit{code}; }

void AddShutdownStep(std::function<void()> step) { ShutdownSteps().push_back(std::move(step)); }

void ResetExitState() {
  ExitProc = nullptr;
  ExitCode = 0;
}

void InstallSignalExit() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here, so every thread started later has them blocked too; one
  // thread takes them and ends the program through the exit path.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) Halt(128 + sig);
  }).detach();
}

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace machine
