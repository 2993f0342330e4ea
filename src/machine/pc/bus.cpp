// The io bus, the interrupt vector table, and the COM ports: a UART chip per
// address with the line behind it and the thread that feeds the chip and
// delivers its interrupts through the 8259s (pic.cpp).
//
// One mutex stands for the processor: a bus access from the main flow holds
// it, and so does a line thread while it runs an interrupt handler. The main
// flow therefore never runs between a handler's instructions, and a mask
// write to the PIC returns only when no handler of that IRQ is running, as on
// the PC. A handler's own bus accesses happen with the processor already held.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "machine/pc/pc.h"
#include "machine/pc/pic.h"
#include "machine/pc/uart.h"
#include "machine/runtime/runtime.h"

namespace machine {
namespace pc {
namespace {

std::mutex g_cpu_mu;
thread_local bool t_in_interrupt = false;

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

double SteadySeconds() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  double Now() const { return threaded ? SteadySeconds() : Uptime(); }
};

ComSlot g_com[4];
thread_local ComSlot* t_own_slot = nullptr;  // the slot whose line thread this is
int g_idle_hook = 0;

void Kick(ComSlot& s) {
  if (!s.threaded || s.kick_fd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(s.kick_fd, &one, sizeof one);
  (void)r;
}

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

uint8_t SlotRead(ComSlot& s, int offset) {
  ModemStatus status;
  bool refresh = offset == uart::kMsr && s.line;
  if (refresh) status = s.line->Status();
  bool rose = false;
  uint8_t value = kOpenBus;
  {
    CpuLock cpu;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.uart.present) return kOpenBus;
    bool before = s.uart.irq;
    if (refresh) UartSetLineInputs(s.uart, status);
    value = UartRead(s.uart, offset, s.Now());
    rose = !before && s.uart.irq;
    s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
  }
  if (rose && !t_in_interrupt) Kick(s);
  return value;
}

void SlotWrite(ComSlot& s, int offset, uint8_t value) {
  UartEffects fx;
  bool rose = false;
  {
    CpuLock cpu;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.uart.present) return;
    bool before = s.uart.irq;
    UartWrite(s.uart, offset, value, s.Now(), &fx);
    rose = !before && s.uart.irq;
    s.irq_up.store(s.uart.irq, std::memory_order_relaxed);
  }
  // The line's own calls may take time (a send waits for room): made with
  // no lock held, so the line thread goes on delivering meanwhile.
  if (s.line) {
    if (fx.control) s.line->SetControl(fx.dtr, fx.rts);
    if (fx.format) s.line->SetFormat(fx.bps, fx.lcr);
    if (fx.send) s.line->Write(&fx.byte, 1);
  }
  if (rose && !t_in_interrupt) Kick(s);
}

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

// Delivers until the chip has nothing more for the handler; false when held back.
bool DeliverAll(ComSlot& s) {
  for (int i = 0; i < 64; ++i) {
    Delivery d = Deliver(s);
    if (d == Delivery::kNone) return true;
    if (d == Delivery::kHeld) return false;
  }
  return true;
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

void RefreshInputs(ComSlot& s, double now) {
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
}

double TimeoutDeadline(ComSlot& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return UartTimeoutDeadline(s.uart);
}

// Sleeps until kicked, until `line_fd` is readable (true), or for `seconds`.
bool WaitForWork(ComSlot& s, int line_fd, double seconds) {
  pollfd fds[2] = {{s.kick_fd, POLLIN, 0}, {line_fd, POLLIN, 0}};
  seconds = std::clamp(seconds, 0.0, 1.0);
  timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  int ready = ppoll(fds, line_fd >= 0 ? 2 : 1, &ts, nullptr);
  uint64_t drained;
  while (read(s.kick_fd, &drained, sizeof drained) == sizeof drained) {
  }
  return ready > 0 && line_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
}

constexpr double kStatusInterval = 0.1;   // modem lines are looked at this often
constexpr double kIdleWait = 0.1;         // longest sleep with nothing to do
constexpr double kHeldBackRetry = 0.001;  // a full receive buffer is tried again after this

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
        while (s.pause_req && !s.stop) s.ctl_cv.wait_for(ctl, std::chrono::milliseconds(100));
        s.parked = false;
        continue;
      }
    }
    double now = SteadySeconds();
    if (now - last_status >= kStatusInterval) {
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
        Receive(s, buf, n, SteadySeconds());
        continue;
      }
    }
    double wait = held_back ? kHeldBackRetry : kIdleWait;
    double due = TimeoutDeadline(s);
    if (due >= 0) wait = std::min(wait, std::max(0.0, due - SteadySeconds()));
    int line_fd = s.line->WaitFd();
    if (room > 0 && line_fd < 0) {
      // No descriptor to wait on: the line's own timed read is the wait. A
      // line that returns at once (no connection) still gets the full wait.
      double before = SteadySeconds();
      int ms = std::max(1, static_cast<int>(wait * 1000));
      size_t n = s.line->Read(buf, static_cast<size_t>(room), ms);
      if (n > 0) {
        Receive(s, buf, n, SteadySeconds());
      } else {
        double left = wait - (SteadySeconds() - before);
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
        Receive(s, buf, n, SteadySeconds());
      } else {
        read_came_empty = true;
      }
    }
  }
}

// Brings scripted lines up to the machine clock: due bytes into the chip,
// interrupts delivered, on the main flow after every Idle().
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
    if (setting.spec.kind == "none") {
      InstallEmptyPort(n);
      continue;
    }
    std::string why;
    std::unique_ptr<Line> line = MakeLine(setting.spec, &why);
    if (!line) {
      if (error) *error = setting.source + ": " + why;
      return false;
    }
    InstallComPort(n, std::move(line), setting.spec.uart);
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
