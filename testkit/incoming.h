// Bytes that arrive on a descriptor (a child program's pipe, a socket),
// taken in as they come. Deadlines are machine::SteadySeconds() values; every
// wait wakes on the descriptor.
#pragma once

#include <string>
#include <string_view>

namespace testkit {

// Milliseconds from now until `deadline`, rounded up; 0 once it has passed.
int MsUntil(double deadline);

class Incoming {
 public:
  Incoming() = default;
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  // Owns `fd` from now on (closing the one held before); -1 holds none.
  void Adopt(int fd);
  int fd() const { return fd_; }
  // The far end has closed, the descriptor failed, or there is none.
  bool ended() const { return fd_ < 0 || ended_; }

  // One read of what the descriptor holds, for when poll said it is ready:
  // the bytes that came (empty at the end of the stream), valid until bytes()
  // changes.
  std::string_view Take();
  // Waits until bytes come or the stream ends, at most until `deadline`;
  // false when neither happened in time.
  bool TakeUntil(double deadline);

  // Everything taken that its owner has not dropped.
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string bytes_;
};

}  // namespace testkit
