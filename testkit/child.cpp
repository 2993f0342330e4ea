#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "machine/runtime/environment.h"
#include "machine/runtime/runtime.h"

namespace testkit {

namespace {

constexpr int kCannotExecute = 127;  // the shell's code for a program that could not be run
constexpr int kCannotPrepare = 126;  // its working directory or user could not be taken
constexpr int kSignalBase = 128;     // exit code of a program ended by a signal: 128 + its number
constexpr int kLineThree = 3;
// After the program has ended, what it wrote last is still in the pipe, and
// a program it left behind may hold the pipe open: reading stops at the end
// of the output, after this long without any, or at the latest after
// kDrainLimit.
constexpr double kDrainQuiet = 0.5;
constexpr double kDrainLimit = 5.0;
// After SIGKILL a program is gone at once; only a bound.
constexpr double kKillWait = 5.0;
// Without a pidfd (it could not be opened) the end is looked for this often.
constexpr int kReapPollMs = 5;

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status); }

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeProgram(char* const* argv, char* const* envp, const ChildOptions& o, int in, int out,
                                int err) {
  dup2(o.call_fd >= 0 ? o.call_fd : in, STDIN_FILENO);
  dup2(o.call_fd >= 0 ? o.call_fd : out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (o.fd3 == kLineThree) fcntl(kLineThree, F_SETFD, 0);
  else if (o.fd3 >= 0) dup2(o.fd3, kLineThree);
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(kCannotPrepare);
  if (o.uid >= 0 && geteuid() == 0) {
    const auto id = static_cast<uid_t>(o.uid);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(kCannotPrepare);
  }
  if (o.file_size_limit > 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{o.file_size_limit, o.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotPrepare);
  }
  setpgid(0, 0);
  // A test thread's blocked signals are no business of the program's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  _exit(kCannotExecute);
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  // A program that stops reading its input must not end the caller.
  signal(SIGPIPE, SIG_IGN);
  ChildResult result;
  Child child;
  if (!child.Start(argv, options)) return result;
  if (!child.Wait(options.timeout)) {
    result.timed_out = true;
    child.Kill();
  }
  result.exit_code = child.exit_code();
  result.output = child.Output();
  result.errors = child.Errors();
  return result;
}

Child::~Child() {
  if (running()) Kill();
  if (in_ >= 0) close(in_);
  if (pidfd_ >= 0) close(pidfd_);
}

bool Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (pid_ > 0 || argv.empty()) return false;
  std::vector<std::string> env = machine::MergedEnvironment(options.env, options.unset);
  std::vector<char*> envp = machine::EnvironmentPointers(env);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  const bool with_input = !options.input.empty() && options.call_fd < 0;
  bool ok = pipe2(out, O_CLOEXEC) == 0;
  ok = ok && (!options.errors_apart || pipe2(err, O_CLOEXEC) == 0);
  ok = ok && (with_input ? pipe2(in, O_CLOEXEC) == 0 : (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);
  if (ok) {
    if (with_input) signal(SIGPIPE, SIG_IGN);
    started_ = machine::SteadySeconds();
    pid_ = fork();
    if (pid_ == 0) BecomeProgram(argp.data(), envp.data(), options, in[0], out[1], options.errors_apart ? err[1] : out[1]);
  }
  for (int fd : {out[1], err[1], in[0]})
    if (fd >= 0) close(fd);
  if (!ok || pid_ < 0) {
    for (int fd : {out[0], err[0], in[1]})
      if (fd >= 0) close(fd);
    pid_ = -1;
    return false;
  }
  setpgid(pid_, pid_);  // also here, so that the group exists before the child runs
  out_.Adopt(out[0]);
  err_.Adopt(err[0]);
  if (with_input) {
    in_ = in[1];
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    input_ = options.input;
    WriteInput();
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

void Child::WriteInput() {
  while (in_ >= 0 && input_sent_ < input_.size()) {
    const ssize_t n = write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
    if (n > 0) {
      input_sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return;  // the pipe is full: the rest when there is room
    } else if (!(n < 0 && errno == EINTR)) {
      break;  // the program closed its input
    }
  }
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Reap() {
  if (reaped_ || pid_ <= 0) return;
  // Only once it has ended: a wait before would take the stop reports of a
  // test thread that follows the program with ptrace.
  pollfd ended{pidfd_, POLLIN, 0};
  if (pidfd_ >= 0 && poll(&ended, 1, 0) <= 0) return;
  int status = 0;
  rusage ru{};
  if (wait4(pid_, &status, WNOHANG, &ru) != pid_) return;
  reaped_ = true;
  ended_at_ = machine::SteadySeconds();
  usage_ = ru;
  exit_code_ = ExitCodeOf(status);
}

bool Child::Pump(double deadline) {
  enum { kOut, kErr, kIn, kEnd, kWatched };
  pollfd fds[kWatched] = {{out_.ended() ? -1 : out_.fd(), POLLIN, 0},
                          {err_.ended() ? -1 : err_.fd(), POLLIN, 0},
                          {in_, POLLOUT, 0},
                          {reaped_ ? -1 : pidfd_, POLLIN, 0}};
  int ms = MsUntil(deadline);
  if (!reaped_ && pidfd_ < 0) ms = std::min(ms, kReapPollMs);
  const bool watching = std::any_of(std::begin(fds), std::end(fds), [](const pollfd& p) { return p.fd >= 0; });
  if (!watching && reaped_) return false;
  const int ready = poll(fds, kWatched, ms);
  bool happened = false;
  if (ready > 0) {
    if (fds[kOut].revents) {
      out_.Take();
      happened = true;
      // New whole lines, stamped with the time they were read.
      const double now = machine::SteadySeconds();
      const std::string& all = out_.bytes();
      for (size_t nl; (nl = all.find('\n', split_)) != std::string::npos; split_ = nl + 1) {
        std::string text = all.substr(split_, nl - split_);
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        lines_.push_back({std::move(text), now});
      }
      if (out_.ended() && split_ < all.size()) {
        std::string text = all.substr(split_);
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        lines_.push_back({std::move(text), now});
        split_ = all.size();
      }
    }
    if (fds[kErr].revents) {
      err_.Take();
      happened = true;
    }
    if (fds[kIn].revents) WriteInput();
  }
  const bool was_running = !reaped_;
  Reap();
  return happened || (was_running && reaped_);
}

std::string Child::Output() {
  while (!OutputEnded() && Pump(machine::SteadySeconds())) {
  }
  return out_.bytes();
}

std::string Child::Errors() {
  Output();
  return err_.bytes();
}

bool Child::NextLine(const std::string& text, double deadline, std::string* line) {
  for (size_t i = cursor_;;) {
    for (; i < lines_.size(); ++i) {
      if (lines_[i].text.find(text) != std::string::npos) {
        *line = lines_[i].text;
        cursor_ = i + 1;
        return true;
      }
    }
    if (out_.ended() || MsUntil(deadline) == 0) return false;
    Pump(deadline);
  }
}

bool Child::ReadLine(std::string* line, double timeout) {
  return NextLine("", machine::SteadySeconds() + timeout, line);
}

std::string Child::NextLineWith(const std::string& text, double timeout) {
  std::string line;
  return NextLine(text, machine::SteadySeconds() + timeout, &line) ? line : std::string();
}

double Child::WaitForLine(const std::string& text, double deadline, size_t from) {
  for (size_t i = from;;) {
    for (; i < lines_.size(); ++i)
      if (lines_[i].text.find(text) != std::string::npos) return lines_[i].at;
    if (out_.ended() || MsUntil(deadline) == 0) return -1;
    Pump(deadline);
  }
}

void Child::ReadFor(double seconds) {
  const double deadline = machine::SteadySeconds() + seconds;
  while (!out_.ended() && MsUntil(deadline) > 0) Pump(deadline);
}

bool Child::WaitUntil(double deadline) {
  if (pid_ <= 0) return false;
  while (!reaped_) {
    if (MsUntil(deadline) == 0) {
      Reap();
      if (!reaped_) return false;
      break;
    }
    Pump(deadline);
  }
  const double limit = machine::SteadySeconds() + kDrainLimit;
  while (!OutputEnded() && MsUntil(limit) > 0 && Pump(std::min(limit, machine::SteadySeconds() + kDrainQuiet))) {
  }
  return true;
}

bool Child::Wait(double timeout) { return WaitUntil(machine::SteadySeconds() + timeout); }

bool Child::Wait(double timeout, int* exit_code) {
  if (!Wait(timeout)) {
    Kill();
    return false;
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

int Child::WaitForExit(double timeout) { return Wait(timeout) ? exit_code_ : -1; }

void Child::Signal(int sig) {
  if (running()) kill(pid_, sig);
}

void Child::Kill() {
  if (!running()) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  Wait(kKillWait);
}

}  // namespace testkit
