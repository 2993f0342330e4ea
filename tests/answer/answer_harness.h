// Helpers for the answering side's tests: small shell scripts, a TCP caller and a child program whose output is read line by line.
// Every wait is bounded and wakes on the event it waits for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host_files.h"
#include "temp_dir.h"

namespace answer_test {

constexpr double kEventWait = 10.0;  // seconds; only a bound, never a timing check

using testkit::TempDir;

void WriteFile(const std::string& path, const std::string& content, bool executable = false);
void MakeDir(const std::string& path);

// A caller on a TCP connection to 127.0.0.1.
class Caller {
 public:
  Caller() = default;
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Connects; false with `err` (an errno value) when refused or failed.
  bool Dial(int port, int* err = nullptr);
  // Takes over an already connected descriptor (one end of a socket pair).
  void Adopt(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  int LocalPort() const;
  // Everything received up to and including `needle` (the rest stays
  // buffered); what came so far when it does not come within the bound.
  std::string ReadUntil(const std::string& needle, double timeout = kEventWait);
  void Send(const std::string& bytes);
  // True when the far end has hung up (end of stream or reset) within the
  // bound; data received on the way is kept in the buffer.
  bool WaitForHangUp(double timeout = kEventWait);
  // True when the far end has hung up already (no wait).
  bool HungUp();
  const std::string& buffered() const { return buffer_; }

 private:
  // Reads what is there within `timeout`; false at end of stream.
  bool Fill(double timeout);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A program run with its standard output and error on one pipe.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // `extra_env` entries ("NAME=value", "NAME=" to empty) override the
  // inherited environment; `fd3`, when not -1, becomes descriptor 3.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env = {}, int fd3 = -1);
  // Waits for an output line containing `text` after the last line found;
  // returns that line, or an empty text when it does not come.
  std::string WaitForLine(const std::string& text, double timeout = kEventWait);
  // Every line read so far (reads what is ready first).
  std::vector<std::string> Lines();
  std::string AllOutput();
  // Exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(double timeout = kEventWait);
  void Signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  bool Pump(double timeout);  // false when the output has ended
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  int status_ = -1;
  bool reaped_ = false;
};

// Whether a process of that id exists (zombies included).
bool ProcessExists(pid_t pid);

// Waits until the file at `path` (which may not exist yet) holds `text`;
// wakes on each change in its directory. False when it does not come.
bool WaitForFileText(const std::string& path, const std::string& text, double timeout = kEventWait);

}  // namespace answer_test
