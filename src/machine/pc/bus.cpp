// The io bus, the interrupt vector table, and the COM ports: a UART chip per
// address with the line behind it, fed by a line thread (line_thread.cpp)
// that delivers its interrupts through the 8259s (pic.cpp).
//
// One mutex stands for the processor (com_slot.h): a bus access from the main
// flow holds it, and so does a line thread while it runs an interrupt handler. The main
// flow therefore never runs between a handler's instructions, and a mask
// write to the PIC returns only when no handler of that IRQ is running, as on
// the PC. A handler's own bus accesses happen with the processor already held.
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "machine/pc/com_slot.h"
#include "machine/pc/pc.h"
#include "machine/pc/pic.h"
#include "machine/pc/uart.h"
#include "machine/runtime/runtime.h"

namespace machine {
namespace pc {
namespace {

class CpuLock {
 public:
  CpuLock() {
    if (!t_in_interrupt) lock_ = std::unique_lock<std::mutex>(g_cpu_mu);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// ---- Bus trace -----------------------------------------------------------

std::atomic<bool> g_trace_on{false};
std::mutex g_trace_mu;
BusTrace g_trace;

void Trace(bool write, uint16_t port, uint8_t value) {
  if (!g_trace_on.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_trace_mu);
  if (g_trace) g_trace(BusAccess{write, port, value});
}

// ---- Interrupt vectors ---------------------------------------------------

void DefaultInterruptHandler() {}

std::array<std::atomic<InterruptHandler>, 256> g_vectors{};

// ---- COM ports -----------------------------------------------------------

constexpr uint8_t kOpenBus = 0xFF;  // what a read where nothing answers gives

constexpr uint16_t kComBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int kComIrq[4] = {4, 3, -1, -1};

ComSlot g_com[4];
int g_idle_hook = 0;

// After a PIC change an IRQ that was held may now be let through.
void KickWaitingLines() {
  for (ComSlot& s : g_com) {
    if (&s != t_own_slot && s.irq_up.load(std::memory_order_relaxed)) Kick(s);
  }
}

ComSlot* SlotAt(uint16_t port, int* offset) {
  for (ComSlot& s : g_com) {
    if (port >= s.base && port < s.base + uart::kRegisterCount) {
      *offset = port - s.base;
      return &s;
    }
  }
  return nullptr;
}

// What a line thread with nothing to do sleeps until, besides the line: room
// in the chip, the chip's character time-out (< 0: none).
struct ThreadWait {
  bool full;
  double due;
};
ThreadWait WhatThreadWaitsFor(const Uart& u) { return {UartRxRoom(u) == 0, UartTimeoutDeadline(u)}; }
// Whether an access from the main flow made the sleeping thread's wait
// wrong: room it does not know of, or an earlier time-out.
bool WakesThread(const ThreadWait& before, const ThreadWait& after) {
  return (before.full && !after.full) || (after.due >= 0 && (before.due < 0 || after.due < before.due));
}

uint8_t SlotRead(ComSlot& s, int offset) {
  ModemStatus status;
  bool refresh = offset == uart::kMsr && s.line;
  if (refresh) status = s.line->Status();
  bool rose = false;
  bool wake_thread = false;
  uint8_t value = kOpenBus;
  {
    CpuLock cpu;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.uart.present) return kOpenBus;
    bool before = s.uart.irq;
    const ThreadWait waits = WhatThreadWaitsFor(s.uart);
    if (refresh) UartSetLineInputs(s.uart, status);
    value = UartRead(s.uart, offset, s.Now());
    rose = !before && s.uart.irq;
    wake_thread = WakesThread(waits, WhatThreadWaitsFor(s.uart));
    s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
  }
  if ((rose || wake_thread) && !t_in_interrupt) Kick(s);
  return value;
}

// Whether the line's carrier or clear-to-send differs from what the chip shows.
bool InputsDiffer(ComSlot& s) {
  ModemStatus status = s.line->Status();
  std::lock_guard<std::mutex> lock(s.mu);
  return status.dcd != s.uart.line_inputs.dcd || status.cts != s.uart.line_inputs.cts;
}

void SlotWrite(ComSlot& s, int offset, uint8_t value) {
  UartEffects fx;
  bool rose = false;
  bool wake_thread = false;
  {
    CpuLock cpu;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.uart.present) return;
    bool before = s.uart.irq;
    const ThreadWait waits = WhatThreadWaitsFor(s.uart);
    UartWrite(s.uart, offset, value, s.Now(), &fx);
    rose = !before && s.uart.irq;
    wake_thread = WakesThread(waits, WhatThreadWaitsFor(s.uart));
    s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
  }
  // The line's own calls may take time (a send waits for room): made with
  // no lock held, so the line thread goes on delivering meanwhile.
  if (s.line) {
    if (fx.control) s.line->SetControl(fx.dtr, fx.rts);
    if (fx.format) s.line->SetFormat(fx.bps, fx.lcr);
    if (fx.send) s.line->Write(&fx.byte, 1);
  }
  // A hang-up, a dial answered on the spot or a send that found the call
  // gone changes the modem lines; the line thread, which looks at them only
  // when it wakes, is woken to show it.
  const bool inputs_changed = s.threaded && s.line && (fx.control || fx.send) && InputsDiffer(s);
  if (((rose || wake_thread) && !t_in_interrupt) || inputs_changed) Kick(s);
}

void PumpUnthreadedLines() {
  for (ComSlot& s : g_com) {
    if (s.line && !s.threaded && !s.paused_unthreaded) PumpSlot(s);
  }
}

void StopSlot(ComSlot& s) {
  if (s.thread.joinable()) {
    {
      std::lock_guard<std::mutex> ctl(s.ctl_mu);
      s.stop = true;
      s.ctl_cv.notify_all();
    }
    Kick(s);
    s.thread.join();
  }
  if (s.kick_fd >= 0) close(s.kick_fd);
  s.kick_fd = -1;
  s.line.reset();
  s.threaded = false;
  s.stop = false;
  s.pause_req = false;
  s.parked = false;
  s.paused_unthreaded = false;
  std::lock_guard<std::mutex> lock(s.mu);
  s.uart = Uart{};
  s.irq_up.store(false);
}

struct SlotSetup {
  SlotSetup() {
    for (int i = 0; i < 4; ++i) {
      g_com[i].base = kComBase[i];
      g_com[i].irq = kComIrq[i];
    }
  }
} g_slot_setup;

}  // namespace
}  // namespace pc

// ---- The bus -------------------------------------------------------------

uint8_t Inb(uint16_t port) {
  uint8_t value = pc::kOpenBus;
  int offset = 0;
  if (pc::ComSlot* slot = pc::SlotAt(port, &offset)) {
    value = pc::SlotRead(*slot, offset);
  } else if (pc::IsPicPort(port)) {
    pc::CpuLock cpu;
    uint16_t raised = 0;
    for (const pc::ComSlot& s : pc::g_com) {
      if (s.irq >= 0 && s.irq_up.load(std::memory_order_relaxed)) raised |= static_cast<uint16_t>(1 << s.irq);
    }
    value = pc::PicRead(port, raised);
  }
  pc::Trace(false, port, value);
  return value;
}

void Outb(uint16_t port, uint8_t value) {
  int offset = 0;
  if (pc::ComSlot* slot = pc::SlotAt(port, &offset)) {
    pc::SlotWrite(*slot, offset, value);
  } else if (pc::IsPicPort(port)) {
    {
      pc::CpuLock cpu;
      pc::PicWrite(port, value);
    }
    pc::KickWaitingLines();
  }
  pc::Trace(true, port, value);
}

InterruptHandler GetIntVec(uint8_t vector) {
  InterruptHandler h = pc::g_vectors[vector].load();
  return h ? h : pc::DefaultInterruptHandler;
}

void SetIntVec(uint8_t vector, InterruptHandler handler) { pc::g_vectors[vector].store(handler); }

namespace pc {

void InstallComPort(int n, std::unique_ptr<Line> line, UartKind kind) {
  if (n < 1 || n > 4) return;
  ComSlot& s = g_com[n - 1];
  StopSlot(s);
  ModemStatus status;
  if (line) status = line->Status();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    UartReset(s.uart, kind);
    UartSetLineInputs(s.uart, status);
    s.uart.msr &= uart::kMsrInputs;  // what the line shows at power-on is no change
  }
  s.threaded = line && line->Threaded();
  s.line = std::move(line);
  if (!s.line) return;
  if (s.threaded) {
    s.kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.thread = std::thread(LineThread, &s);
  } else if (g_idle_hook == 0) {
    g_idle_hook = AddIdleHook(PumpUnthreadedLines);
  }
}

void InstallEmptyPort(int n) {
  if (n < 1 || n > 4) return;
  StopSlot(g_com[n - 1]);
}

bool InstallComPortsFromEnvironment(std::string* error) {
  for (int n = 1; n <= 4; ++n) {
    ComSetting setting;
    if (!ComSettingFromEnvironment(n, &setting, error)) return false;
    if (setting.line.kind == "none") {
      InstallEmptyPort(n);
      continue;
    }
    std::string why;
    std::unique_ptr<Line> line = MakeLine(setting.line, &why);
    if (!line) {
      if (error) *error = setting.source + ": " + why;
      return false;
    }
    InstallComPort(n, std::move(line), setting.line.uart);
  }
  return true;
}

Line* ComLine(int n) {
  if (n < 1 || n > 4) return nullptr;
  return g_com[n - 1].line.get();
}

int HandOverLine(int n) {
  if (n < 1 || n > 4) return -1;
  ComSlot& s = g_com[n - 1];
  if (!s.line) return -1;
  if (s.threaded) {
    std::unique_lock<std::mutex> ctl(s.ctl_mu);
    s.pause_req = true;
    ctl.unlock();
    Kick(s);
    ctl.lock();
    s.ctl_cv.wait_for(ctl, std::chrono::seconds(5), [&] { return s.parked; });
  } else {
    DeliverAll(s);
    s.paused_unthreaded = true;
  }
  return s.line->HandOverFd();
}

void TakeBackLine(int n) {
  if (n < 1 || n > 4) return;
  ComSlot& s = g_com[n - 1];
  if (s.threaded) {
    std::lock_guard<std::mutex> ctl(s.ctl_mu);
    s.pause_req = false;
    s.ctl_cv.notify_all();
  }
  s.paused_unthreaded = false;
}

void Reset() {
  for (ComSlot& s : g_com) StopSlot(s);
  for (auto& v : g_vectors) v.store(nullptr);
  PicReset();
  if (g_idle_hook != 0) RemoveIdleHook(g_idle_hook);
  g_idle_hook = 0;
  SetBusTrace(nullptr);
}

void SetBusTrace(BusTrace trace) {
  std::lock_guard<std::mutex> lock(g_trace_mu);
  g_trace = std::move(trace);
  g_trace_on.store(static_cast<bool>(g_trace), std::memory_order_release);
}

}  // namespace pc
}  // namespace machine
