// The event loop of a transfer: it runs the engine's timers, waits on the
// line, the store's notifications and the stop signal, and moves what the
// line gives and will take. The engine decides; the pump only carries.
#pragma once

#include <sys/uio.h>

#include <vector>

#include "hslink/engine.h"
#include "hslink/line_port.h"
#include "hslink/report.h"
#include "hslink/store.h"

namespace hslink {

class Pump {
 public:
  // `stop_fd`: readable means stop at once (-1: none). `terminal`: the
  // status line is redrawn while nothing else happens.
  Pump(Engine* engine, ReceiveStore* store, const LinePort* line, Progress* progress, int stop_fd, bool terminal,
       double idle_limit);

  // Starts the engine and loops until the transfer ends or the line is given up.
  void Run();
  // The last goodbye may still be on its way out: gives it a moment.
  void FlushGoodbye();
  // Lets the store finish its writes, at most `seconds`, and hands what it
  // finished to the engine; false when it did not finish in time.
  bool DrainStore(double seconds);

 private:
  bool Round();  // one wake-up; false when the loop is to stop
  int TimeoutMs(double now, bool want) const;
  void Receive(double now);
  void Send(double now);
  long QueueRoom() const;

  Engine& engine_;
  ReceiveStore& store_;
  const LinePort& line_;
  Progress& progress_;
  const int stop_fd_;
  const bool terminal_;
  const double idle_limit_;
  std::vector<iovec> iov_;
  bool announced_ = false;  // "connected" was said
  double want_since_ = -1;  // since when output waits for the line
};

}  // namespace hslink
