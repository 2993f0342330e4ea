// The answering side: takes calls on a TCP port, one per line, and runs the
// board's batch script for each with the connection on descriptor 3. With
// --stdio it answers the one call it was started with on standard input and
// output instead (inetd, a systemd socket with Accept=yes).
//
// Every caller is taken at once: onto a free line or, while every line is
// busy, turned away with the busy line and a hang-up, so that the caller's
// modem reports BUSY and it redials; nobody waits in the listen queue until a
// line frees. Everything happens in one flow that blocks in epoll_wait() on the
// listening socket, each script's output and exit (a pidfd), and a stop
// descriptor (all in one epoll set), with a deadline taken from the given clock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace answer {

// Seconds from any fixed start, never going back.
using MonotonicClock = std::function<double()>;
MonotonicClock RealMonotonicClock();
// Receives each output line, without its line end.
using OutputSink = std::function<void(const std::string&)>;

class Answerer {
 public:
  Answerer(AnswerOptions options, OutputSink out, MonotonicClock clock = RealMonotonicClock());
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // Finds the node's home, prepares every line's home and starts listening.
  bool Start(std::string* error);
  int Port() const { return port_; }
  // A descriptor that delivers one byte per request, as a signal handler
  // writes them: kReopenLogRequest runs the callback given to SetReopenLog()
  // (SIGHUP once logrotate has moved the log), any other byte asks for Stop().
  static constexpr char kStopRequest = 'S';
  static constexpr char kReopenLogRequest = 'R';
  void SetStopFd(int fd) {
    stop_fd_ = fd;
    Watch(fd, kStop, 0);
  }
  void SetReopenLog(std::function<void()> reopen) { reopen_log_ = std::move(reopen); }
  // Called before each wait and at the end: a sink that gathers the lines
  // of one wake-up writes them then.
  void SetFlushOutput(std::function<void()> flush) { flush_output_ = std::move(flush); }

  // Waits at most `max_wait_ms` (-1: until something happens) and handles
  // what came. False once the answerer has finished.
  bool Step(int max_wait_ms);
  // Steps until finished.
  void Run();
  // Stops answering and tells every running script to end (hanging up its
  // call); a second Stop() kills them at once.
  void Stop();

  bool Finished() const;
  int ActiveCalls() const;
  bool Listening() const { return listen_fd_ >= 0; }

 private:
  struct Call {
    int line = 0;
    int conn = -1;      // our copy of the connection, kept to hang up
    int line_lock = -1; // --stdio: the lock on the line's home, held for the call
    pid_t pid = -1;     // the script, leader of its own process group
    int pidfd = -1;     // readable when the script has ended
    int output = -1;    // read end of the script's stdout and stderr
    std::string partial;
    std::string caller;
    double started = 0;
    bool told_to_end = false;
    double told_at = 0;
    bool killed = false;
  };

  // What a watched descriptor is, kept with it in the epoll set.
  enum WatchKind { kListener, kStop, kOutput, kExit };
  void Watch(int fd, WatchKind kind, int line);
  // --stdio: answers the call on standard input and output on a free line.
  bool TakeStandardCall(std::string* error);
  void Answer(int line, int conn, const std::string& caller, int line_lock);
  bool OpenListener(std::string* error);
  // Callers already queued are turned away first.
  void CloseListener();
  // No line is free: the caller hears the busy line and is hung up at once.
  void TurnAway(int conn, const std::string& caller);
  void TryListenAgain();
  void Accept();
  bool StartScript(Call& call, std::string* error);
  // At most `max_reads` reads of the script's output, each line to the sink.
  void ReadOutput(Call& call, int max_reads);
  void FlushPartial(Call& call);
  void EndCall(size_t index);
  void TellToEnd(Call& call);
  void HangUp(Call& call);
  void CheckDeadlines();
  int FreeLine() const;
  void Say(const std::string& text);

  AnswerOptions options_;
  OutputSink out_;
  MonotonicClock clock_;
  std::string home_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;  // the listener, the stop descriptor, each script's output and exit
  int port_ = 0;
  int stop_fd_ = -1;
  std::function<void()> reopen_log_;
  std::function<void()> flush_output_;
  long accepted_ = 0;
  bool stopping_ = false;
  bool relisten_pending_ = false;
  double relisten_at_ = 0;
  bool relisten_reported_ = false;
  std::vector<Call> calls_;
};

}  // namespace answer
