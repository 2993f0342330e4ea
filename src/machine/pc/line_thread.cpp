// The line threads: each reads its line in chunks no larger than the chip
// can take, feeds the chip, and runs the installed handler when the chip
// raises its IRQ and the 8259s let it through. Scripted lines get the same
// work done on the main flow, on the machine clock.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "machine/pc/com_slot.h"
#include "machine/pc/pc.h"
#include "machine/pc/pic.h"

namespace machine {
namespace pc {

std::mutex g_cpu_mu;
thread_local bool t_in_interrupt = false;
thread_local ComSlot* t_own_slot = nullptr;

void Kick(ComSlot& s) {
  if (!s.threaded || s.kick_fd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(s.kick_fd, &one, sizeof one);
  (void)r;
  // The thread may be waiting in the line's own timed read instead.
  if (s.line) s.line->InterruptRead();
}

namespace {

enum class Delivery { kNone, kProgress, kHeld };

// Runs the installed handler when the chip asserts its line and the PIC lets
// it through. kHeld: the handler took nothing and the line is still up (the
// receive buffer is full), so the caller waits a little before trying again.
Delivery Deliver(ComSlot& s) {
  if (s.irq < 0 || !s.irq_up.load(std::memory_order_relaxed)) return Delivery::kNone;
  std::lock_guard<std::mutex> cpu(g_cpu_mu);
  uint64_t pops;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.uart.irq) return Delivery::kNone;
    pops = s.uart.rx_pops;
  }
  if (!PicAccept(s.irq)) return Delivery::kNone;
  InterruptHandler handler = GetIntVec(PicVector(s.irq));
  t_in_interrupt = true;
  handler();
  t_in_interrupt = false;
  bool progress;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    progress = s.uart.rx_pops != pops || !s.uart.irq;
  }
  Wake();
  return progress ? Delivery::kProgress : Delivery::kHeld;
}

int RxRoom(ComSlot& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return UartRxRoom(s.uart);
}

void Receive(ComSlot& s, const uint8_t* bytes, size_t n, double now) {
  std::lock_guard<std::mutex> lock(s.mu);
  UartReceive(s.uart, bytes, n, now);
  s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
}

// True when the carrier or clear-to-send changed.
bool RefreshInputs(ComSlot& s, double now) {
  ModemStatus status = s.line->Status();
  bool changed;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    changed = status.dcd != s.uart.line_inputs.dcd || status.cts != s.uart.line_inputs.cts;
    UartSetLineInputs(s.uart, status);
    UartCheckTimeout(s.uart, now);
    s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
  }
  // A wait for the carrier or clear-to-send sees the change at once.
  if (changed) Wake();
  return changed;
}

double TimeoutDeadline(ComSlot& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return UartTimeoutDeadline(s.uart);
}

constexpr double kStatusInterval = 0.1;   // polled modem lines are looked at this often
constexpr double kLongestSleep = 10.0;    // a wait with no deadline still ends after this
constexpr double kHeldBackRetry = 0.001;  // a full receive buffer is tried again after this

// Sleeps until kicked, until `line_fd` is readable (true), or for `seconds`.
bool WaitForWork(ComSlot& s, int line_fd, double seconds) {
  pollfd fds[2] = {{s.kick_fd, POLLIN, 0}, {line_fd, POLLIN, 0}};
  seconds = std::clamp(seconds, 0.0, kLongestSleep);
  timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  int ready = ppoll(fds, line_fd >= 0 ? 2 : 1, &ts, nullptr);
  uint64_t drained;
  while (read(s.kick_fd, &drained, sizeof drained) == sizeof drained) {
  }
  return ready > 0 && line_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

bool DeliverAll(ComSlot& s) {
  for (int i = 0; i < 64; ++i) {
    Delivery d = Deliver(s);
    if (d == Delivery::kNone) return true;
    if (d == Delivery::kHeld) return false;
  }
  return true;
}

// Reads the line in chunks no larger than the chip can take, so that no byte
// taken from the line is ever held anywhere but in the chip.
void LineThread(ComSlot* slot) {
  ComSlot& s = *slot;
  t_own_slot = &s;
  uint8_t buf[16];
  double last_status = -1;
  bool read_came_empty = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> ctl(s.ctl_mu);
      if (s.stop) return;
      if (s.pause_req) {
        ctl.unlock();
        DeliverAll(s);  // what the chip holds goes to the receive buffer first
        ctl.lock();
        s.parked = true;
        s.ctl_cv.notify_all();
        while (s.pause_req && !s.stop) s.ctl_cv.wait(ctl);
        s.parked = false;
        continue;
      }
    }
    // A line whose modem lines change only by its own calls is looked at
    // after every wake-up (a byte, a kick, a read that found the call gone);
    // one whose lines change on their own, every kStatusInterval.
    const bool polled = s.line->StatusNeedsPolling();
    double now = machine::SteadySeconds();
    if (!polled || now - last_status >= kStatusInterval) {
      RefreshInputs(s, now);
      last_status = now;
    } else {
      std::lock_guard<std::mutex> lock(s.mu);
      UartCheckTimeout(s.uart, now);
      s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
    }
    bool held_back = !DeliverAll(s);
    int room = RxRoom(s);
    if (room > 0) {
      size_t n = s.line->Read(buf, static_cast<size_t>(room), 0);
      if (n > 0) {
        Receive(s, buf, n, machine::SteadySeconds());
        continue;
      }
    }
    // With nothing to do the thread sleeps until an event or the nearest
    // deadline: the chip's character time-out, the next look at polled
    // modem lines, a held-back retry.
    double wait = held_back ? kHeldBackRetry : kLongestSleep;
    if (polled) wait = std::min(wait, kStatusInterval);
    double due = TimeoutDeadline(s);
    if (due >= 0) wait = std::min(wait, std::max(0.0, due - machine::SteadySeconds()));
    int line_fd = s.line->WaitFd();
    if (room > 0 && line_fd < 0) {
      // No descriptor to wait on: the line's own timed read is the wait (a
      // kick interrupts it). One that ends early without a byte had a reason
      // (a kick, its carrier, a deadline of its own): the loop looks again.
      // A polled line that returns at once still gets the full wait.
      double before = machine::SteadySeconds();
      int ms = std::max(1, static_cast<int>(wait * 1000));
      size_t n = s.line->Read(buf, static_cast<size_t>(room), ms);
      if (n > 0) {
        Receive(s, buf, n, machine::SteadySeconds());
      } else if (polled) {
        double left = wait - (machine::SteadySeconds() - before);
        if (left > 0) WaitForWork(s, -1, left);
      }
      continue;
    }
    // A descriptor that was readable yet gave nothing (its far end has gone)
    // is left out of the next wait, so that it cannot keep the thread busy.
    bool watch_line = room > 0 && line_fd >= 0 && !read_came_empty;
    bool line_ready = WaitForWork(s, watch_line ? line_fd : -1, wait);
    read_came_empty = false;
    if (line_ready) {
      size_t n = s.line->Read(buf, static_cast<size_t>(room), 0);
      if (n > 0) {
        Receive(s, buf, n, machine::SteadySeconds());
      } else {
        read_came_empty = true;
      }
    }
  }
}

void PumpSlot(ComSlot& s) {
  uint8_t buf[16];
  for (int guard = 0; guard < (1 << 20); ++guard) {
    double now = Uptime();
    RefreshInputs(s, now);
    if (Deliver(s) == Delivery::kProgress) continue;
    int room = RxRoom(s);
    if (room > 0) {
      size_t n = s.line->Read(buf, static_cast<size_t>(room), 0);
      if (n > 0) {
        Receive(s, buf, n, now);
        continue;
      }
    }
    break;
  }
}

}  // namespace pc
}  // namespace machine
