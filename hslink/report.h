// The transfer log (one line per file, read by PALVO) and the console.
#pragma once

#include <cstdio>
#include <deque>
#include <utility>
#include <memory>
#include <string>

#include "hslink/engine.h"

namespace machine::dos {
class TextFile;
}

namespace hslink {

// "<status> <DOS path> size=N moved=N cps=N time=S[ from=NAME][ (reason)]";
// cps=- when the time was too short to measure (time=0.0).
// The path is the first thing with a colon on the line and a space follows it.
std::string FormatLogLine(const FileReport& r, const std::string& dos_path);

// Receive directory + "\" + name, with a drive ("C:" when none was given).
std::string JoinDosPath(const std::string& dir, const std::string& name);
// A DOS path with a drive in front ("C:" when it had none).
std::string WithDrive(const std::string& path);

class TransferLog {
 public:
  TransferLog();
  ~TransferLog();
  // Creates (or empties) the log; a DOS error number, 0 on success.
  int Open(const std::string& dos_path);
  bool IsOpen() const;
  void Line(const std::string& text);  // written at once, CR LF
  void Close();

 private:
  std::unique_ptr<machine::dos::TextFile> file_;
};

// The console: on a terminal one status line that keeps being redrawn, else
// plain lines only when a file begins or ends.
class Progress {
 public:
  Progress(FILE* out, bool terminal);
  void Say(const std::string& line);
  void Begin(bool outgoing, const std::string& what, uint64_t size);
  void End(const FileReport& r, const std::string& dos_path);
  // Bytes shown are those acknowledged (sending) and stored (receiving);
  // each way's rate is taken over the last few seconds.
  void Update(double now, const Motion& out, const Motion& in);
  // Writes out what is held back, before the program waits.
  void Flush() const;
  void Clear();

 private:
  // Recent (time, bytes so far) points of one direction.
  class Rate {
   public:
    double Add(double now, uint64_t total);  // the rate over the points kept
   private:
    std::deque<std::pair<double, uint64_t>> points_;
  };
  FILE* out_;
  bool terminal_;
  bool drawn_ = false;
  double last_ = -1e9;
  Rate out_rate_, in_rate_;
};

}  // namespace hslink
