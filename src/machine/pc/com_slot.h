// One COM address inside the PC model: its chip, the line behind it and the
// thread that feeds them. Shared by the bus (bus.cpp) and the line threads
// (line_thread.cpp); nothing outside src/machine/pc uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "machine/line/line.h"
#include "machine/pc/uart.h"
#include "machine/runtime/runtime.h"

namespace machine {
namespace pc {

// One mutex stands for the processor: a bus access from the main flow holds
// it, and so does a line thread while it runs an interrupt handler, with
// t_in_interrupt set so that the handler's own bus accesses do not lock again.
extern std::mutex g_cpu_mu;
extern thread_local bool t_in_interrupt;

struct ComSlot {
  uint16_t base = 0;
  int irq = -1;

  std::mutex mu;  // the chip's registers
  Uart uart;
  std::atomic<bool> irq_up{false};  // uart.irq, readable without the lock

  std::unique_ptr<Line> line;  // set and cleared by the main flow only
  bool threaded = false;
  std::thread thread;
  int kick_fd = -1;

  std::mutex ctl_mu;
  std::condition_variable ctl_cv;
  bool stop = false;
  bool pause_req = false;
  bool parked = false;
  bool paused_unthreaded = false;  // main flow only

  // Threaded lines run in real time; scripted ones on the machine clock.
  double Now() const { return threaded ? machine::SteadySeconds() : Uptime(); }
};

extern thread_local ComSlot* t_own_slot;  // the slot whose line thread this is

// Wakes the slot's line thread (threaded lines only).
void Kick(ComSlot& s);

// Delivers until the chip has nothing more for the handler; false when held back.
bool DeliverAll(ComSlot& s);
// The thread of a threaded line: feeds the chip and delivers its interrupts.
void LineThread(ComSlot* slot);
// Brings a scripted line up to the machine clock: due bytes into the chip,
// interrupts delivered, on the main flow after every Idle().
void PumpSlot(ComSlot& s);

}  // namespace pc
}  // namespace machine
