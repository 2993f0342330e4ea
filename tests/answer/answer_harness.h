// Helpers for the answering side's tests: small shell scripts and a TCP
// caller; the programs themselves run as the kit's children, their output
// read line by line. Every wait is bounded and wakes on the event it waits for.
#pragma once

#include <sys/types.h>

#include <string>

#include "child.h"
#include "host_files.h"
#include "incoming.h"
#include "temp_dir.h"

namespace answer_test {

using testkit::Child;
using testkit::kEventWait;
using testkit::TempDir;

void WriteFile(const std::string& path, const std::string& content, bool executable = false);
void MakeDir(const std::string& path);

// A caller on a TCP connection to 127.0.0.1, read as the kit reads a child's
// output.
class Caller {
 public:
  Caller() = default;
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Connects; false with `err` (an errno value) when refused or failed.
  bool Dial(int port, int* err = nullptr);
  // Takes over an already connected descriptor (one end of a socket pair).
  void Adopt(int fd) { line_.Adopt(fd); }
  int fd() const { return line_.fd(); }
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
  const std::string& buffered() const { return line_.bytes(); }

 private:
  testkit::Incoming line_;  // what was received and not yet read
};

// Whether a process of that id exists (zombies included).
bool ProcessExists(pid_t pid);

// Waits until the file at `path` (which may not exist yet) holds `text`;
// wakes on each change in its directory. False when it does not come.
bool WaitForFileText(const std::string& path, const std::string& text, double timeout = kEventWait);

}  // namespace answer_test
