#include "answer_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "machine/runtime/environment.h"
#include "machine/runtime/runtime.h"

namespace answer_test {

namespace {

int MsLeft(double deadline) {
  double left = deadline - machine::SteadySeconds();
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000));
}

}  // namespace

void WriteFile(const std::string& path, const std::string& content, bool executable) {
  if (!testkit::WriteWholeFile(path, content)) ADD_FAILURE() << "cannot write " << path;
  if (executable) chmod(path.c_str(), 0755);
}

void MakeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot make " << path << ": " << ec.message();
}

// ---- Caller --------------------------------------------------------------

Caller::~Caller() {
  if (fd_ >= 0) close(fd_);
}

bool Caller::Dial(int port, int* err) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (err) *err = errno;
    close(fd_);
    fd_ = -1;
    return false;
  }
  if (err) *err = 0;
  return true;
}

int Caller::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

bool Caller::Fill(double timeout) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(std::ceil(timeout * 1000)));
  if (n <= 0) return true;
  char buf[4096];
  ssize_t got = recv(fd_, buf, sizeof buf, 0);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(got));
  return true;
}

std::string Caller::ReadUntil(const std::string& needle, double timeout) {
  double deadline = machine::SteadySeconds() + timeout;
  size_t at;
  while ((at = buffer_.find(needle)) == std::string::npos) {
    if (!Fill(MsLeft(deadline) / 1000.0) || MsLeft(deadline) == 0) {
      at = buffer_.find(needle);
      if (at != std::string::npos) break;
      std::string all = buffer_;
      buffer_.clear();
      return all;
    }
  }
  std::string out = buffer_.substr(0, at + needle.size());
  buffer_.erase(0, at + needle.size());
  return out;
}

void Caller::Send(const std::string& bytes) {
  ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "send failed";
}

bool Caller::WaitForHangUp(double timeout) {
  double deadline = machine::SteadySeconds() + timeout;
  while (!eof_ && MsLeft(deadline) > 0) Fill(MsLeft(deadline) / 1000.0);
  return eof_;
}

bool Caller::HungUp() {
  while (!eof_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    Fill(0);
  }
  return eof_;
}

// ---- Child ---------------------------------------------------------------

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (out_ >= 0) close(out_);
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, int fd3) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  // Above 3, so that placing them is a real dup2.
  int rd = fcntl(p[0], F_DUPFD_CLOEXEC, 10);
  int wr = fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  close(p[0]);
  close(p[1]);
  int three = fd3 >= 0 ? fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr, 1);
  posix_spawn_file_actions_adddup2(&fa, wr, 2);
  if (three >= 0) posix_spawn_file_actions_adddup2(&fa, three, 3);

  std::vector<std::string> env = machine::MergedEnvironment(extra_env);
  std::vector<char*> envp = machine::EnvironmentPointers(env);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(wr);
  if (three >= 0) close(three);
  if (rc != 0) {
    close(rd);
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return false;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  out_ = rd;
  return true;
}

bool Child::Pump(double timeout) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::ceil(timeout * 1000))) <= 0) return true;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    close(out_);
    out_ = -1;
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') {
      lines_.push_back(partial_);
      partial_.clear();
    } else {
      partial_ += buf[i];
    }
  }
  return true;
}

std::string Child::WaitForLine(const std::string& text, double timeout) {
  double deadline = machine::SteadySeconds() + timeout;
  for (;;) {
    for (size_t i = cursor_; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        cursor_ = i + 1;
        return lines_[i];
      }
    }
    if (out_ < 0 || MsLeft(deadline) == 0) return {};
    Pump(MsLeft(deadline) / 1000.0);
  }
}

std::vector<std::string> Child::Lines() {
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    Pump(0);
  }
  return lines_;
}

std::string Child::AllOutput() {
  std::string all;
  for (const auto& l : Lines()) all += l + "\n";
  return all + partial_;
}

int Child::Wait(double timeout) {
  if (reaped_) return status_;
  double deadline = machine::SteadySeconds() + timeout;
  // Keep reading its output meanwhile so that it never blocks on a full pipe.
  while (MsLeft(deadline) > 0) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}};
    int n = poll(p, out_ >= 0 ? 2 : 1, MsLeft(deadline));
    if (n <= 0) break;
    if (out_ >= 0 && p[1].revents) Pump(0);
    if (p[0].revents) {
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      // What it wrote before it ended is in the pipe already.
      while (out_ >= 0) {
        pollfd q{out_, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) break;
        Pump(0);
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
  }
  return -1;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool WaitForFileText(const std::string& path, const std::string& text, double timeout) {
  double deadline = machine::SteadySeconds() + timeout;
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  bool found = false;
  // Watching starts before the first look, so that no change is missed.
  while (!(found = testkit::ReadWholeFile(path).find(text) != std::string::npos) && MsLeft(deadline) > 0) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) continue;
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
  }
  close(watch);
  return found;
}

}  // namespace answer_test
