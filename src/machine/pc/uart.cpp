// 8250, 16450, 16550 and 16550A register behaviour. Every access ends in
// UartUpdate, the one place that derives IIR and the interrupt line.
#include "machine/pc/uart.h"

#include "machine/pc/uart_registers.h"

namespace machine::pc {
namespace {

using namespace machine::uart;

constexpr uint8_t kNoRegister = 0xFF;  // what a read of nothing gives

// The FIFO time-out: four character times with no byte in or out.
constexpr int kTimeoutCharTimes = 4;

bool HasFifoRegister(const Uart& u) { return u.kind == UartKind::k16550 || u.kind == UartKind::k16550A; }
// Only the 16550A's FIFO works; the 16550's shows in IIR bit 7 and nothing more.
bool FifoMode(const Uart& u) { return u.kind == UartKind::k16550A && u.fifo_on; }
int RxCapacity(const Uart& u) { return FifoMode(u) ? kFifoDepth : 1; }
bool Loopback(const Uart& u) { return (u.mcr & kMcrLoop) != 0; }
uint16_t Divisor(const Uart& u) { return static_cast<uint16_t>(u.dll | (u.dlm << 8)); }

void FlushRx(Uart& u) {
  u.rx_head = 0;
  u.rx_count = 0;
  u.timeout_pending = false;
}

// The MSR status bits from the line, or from the MCR's own outputs in loopback.
uint8_t StatusBits(const Uart& u) {
  if (Loopback(u)) {
    return static_cast<uint8_t>(((u.mcr & kMcrRts) ? kMsrCts : 0) | ((u.mcr & kMcrDtr) ? kMsrDsr : 0) |
                                ((u.mcr & kMcrOut1) ? kMsrRi : 0) | ((u.mcr & kMcrOut2) ? kMsrDcd : 0));
  }
  const ModemStatus& s = u.line_inputs;
  return static_cast<uint8_t>((s.cts ? kMsrCts : 0) | (s.dsr ? kMsrDsr : 0) | (s.ri ? kMsrRi : 0) |
                              (s.dcd ? kMsrDcd : 0));
}

// Moves the MSR status to `now_bits`, latching delta bits for what changed.
void SetStatus(Uart& u, uint8_t now_bits) {
  uint8_t old = u.msr & kMsrInputs;
  uint8_t changed = old ^ now_bits;
  uint8_t deltas = u.msr & kMsrDeltas;
  if (changed & kMsrCts) deltas |= kMsrDcts;
  if (changed & kMsrDsr) deltas |= kMsrDdsr;
  if ((old & kMsrRi) && !(now_bits & kMsrRi)) deltas |= kMsrTeri;
  if (changed & kMsrDcd) deltas |= kMsrDdcd;
  u.msr = static_cast<uint8_t>(now_bits | deltas);
}

void UartUpdate(Uart& u) {
  uint8_t id = kIirNonePending;
  if ((u.ier & kIerLineStatus) && (u.lsr_errors & kLsrErrors)) {
    id = kIirLineStatus;
  } else if ((u.ier & kIerRxData) && u.rx_count > 0 && (!FifoMode(u) || u.rx_count >= u.trigger)) {
    id = kIirRxData;
  } else if ((u.ier & kIerRxData) && FifoMode(u) && u.rx_count > 0 && u.timeout_pending) {
    id = kIirRxTimeout;
  } else if ((u.ier & kIerThre) && u.thre_pending) {
    id = kIirThre;
  } else if ((u.ier & kIerModemStatus) && (u.msr & kMsrDeltas)) {
    id = kIirModemStatus;
  }
  uint8_t fifo_bits = 0;
  if (u.fifo_on && u.kind == UartKind::k16550A) fifo_bits = kIirFifoEnabled | kIirFifoUsable;
  if (u.fifo_on && u.kind == UartKind::k16550) fifo_bits = kIirFifoEnabled;
  u.iir = static_cast<uint8_t>(id | fifo_bits);
  // OUT2 drives the gate in front of the PIC; in loopback the pin is inactive.
  bool gate = (u.mcr & kMcrOut2) && !Loopback(u);
  u.irq = gate && !(id & kIirNonePending);
}

void ControlEffects(Uart& u, UartEffects* fx) {
  bool dtr = (u.mcr & kMcrDtr) && !Loopback(u);
  bool rts = (u.mcr & kMcrRts) && !Loopback(u);
  if (dtr != u.told_dtr || rts != u.told_rts) {
    u.told_dtr = dtr;
    u.told_rts = rts;
    fx->control = true;
    fx->dtr = dtr;
    fx->rts = rts;
  }
}

void FormatEffects(Uart& u, UartEffects* fx) {
  if (u.lcr & kLcrDlab) return;  // still being programmed
  uint16_t divisor = Divisor(u);
  uint8_t format = u.lcr & kLcrFormatMask;
  if (divisor == u.told_divisor && format == u.told_lcr) return;
  u.told_divisor = divisor;
  u.told_lcr = format;
  if (divisor == 0) return;  // no speed to give
  fx->format = true;
  fx->bps = kBaudClock / divisor;
  fx->lcr = format;
}

void PushRx(Uart& u, uint8_t byte, double now) {
  u.last_rx_activity = now;
  u.timeout_pending = false;
  if (u.rx_count < RxCapacity(u)) {
    u.rx[(u.rx_head + u.rx_count) % kFifoDepth] = byte;
    ++u.rx_count;
  } else if (FifoMode(u)) {
    u.lsr_errors |= kLsrOverrun;  // the FIFO keeps what it has; the new byte is lost
  } else {
    u.lsr_errors |= kLsrOverrun;  // the new byte overwrites the unread one
    u.rx[u.rx_head] = byte;
  }
}

void WriteFcr(Uart& u, uint8_t value) {
  if (!HasFifoRegister(u)) return;
  bool enable = value & kFcrEnable;
  if (enable != u.fifo_on) FlushRx(u);  // switching the FIFO flushes both FIFOs
  u.fifo_on = enable;
  if (!enable) return;  // the other bits are taken only with bit 0 set
  if (value & kFcrRxReset) FlushRx(u);  // self-clearing
  // kFcrTxReset has nothing to do: the transmitter never holds a byte here.
  static constexpr uint8_t kTriggers[4] = {1, 4, 8, 14};
  u.trigger = kTriggers[value >> kFcrTriggerShift];
}

}  // namespace

void UartReset(Uart& u, UartKind kind) {
  u = Uart{};
  u.present = true;
  u.kind = kind;
  UartUpdate(u);
}

int UartRxRoom(const Uart& u) { return RxCapacity(u) - u.rx_count; }

double UartCharTime(const Uart& u) {
  uint16_t divisor = Divisor(u);
  constexpr int kLatchRange = 65536;  // divisor 0 counts as 65536
  double bps = static_cast<double>(kBaudClock) / (divisor == 0 ? kLatchRange : divisor);
  // Start bit, 5 + n data bits, one or two stop bits, the parity bit.
  int bits = 1 + 5 + (u.lcr & kLcrWordLengthMask) + ((u.lcr & kLcrTwoStopBits) ? 2 : 1) +
             ((u.lcr & kLcrParityEnable) ? 1 : 0);
  return bits / bps;
}

double UartTimeoutDeadline(const Uart& u) {
  if (!FifoMode(u) || u.rx_count == 0 || u.timeout_pending) return -1;
  return u.last_rx_activity + kTimeoutCharTimes * UartCharTime(u);
}

void UartCheckTimeout(Uart& u, double now) {
  double due = UartTimeoutDeadline(u);
  if (due >= 0 && now >= due) {
    u.timeout_pending = true;
    UartUpdate(u);
  }
}

void UartReceive(Uart& u, const uint8_t* bytes, size_t n, double now) {
  for (size_t i = 0; i < n; ++i) PushRx(u, bytes[i], now);
  UartUpdate(u);
}

void UartSetLineInputs(Uart& u, const ModemStatus& status) {
  u.line_inputs = status;
  // Bytes that came before the carrier fell are handed on before the fall
  // shows: the FIFO's quiet wait is cut short and DCD stays up until then.
  if (!status.dcd && u.rx_count > 0) {
    u.line_inputs.dcd = true;
    if (FifoMode(u)) u.timeout_pending = true;
  }
  if (!Loopback(u)) SetStatus(u, StatusBits(u));
  UartUpdate(u);
}

uint8_t UartRead(Uart& u, int offset, double now) {
  uint8_t value = kNoRegister;
  switch (offset) {
    case kData:
      if (u.lcr & kLcrDlab) {
        value = u.dll;
      } else {
        if (u.rx_count > 0) {
          u.last_rbr = u.rx[u.rx_head];
          u.rx_head = (u.rx_head + 1) % kFifoDepth;
          --u.rx_count;
          ++u.rx_pops;
        }
        u.last_rx_activity = now;
        u.timeout_pending = false;
        value = u.last_rbr;
      }
      break;
    case kIer:
      value = (u.lcr & kLcrDlab) ? u.dlm : (u.ier & kIerMask);
      break;
    case kIir:
      value = u.iir;
      if ((u.iir & kIirIdMask) == kIirThre) u.thre_pending = false;  // reading the source clears it
      break;
    case kLcr:
      value = u.lcr;
      break;
    case kMcr:
      value = u.mcr;
      break;
    case kLsr: {
      // The transmitter hands each byte to the line at once: always empty.
      value = static_cast<uint8_t>((u.rx_count > 0 ? kLsrDataReady : 0) | u.lsr_errors | kLsrThre | kLsrTemt);
      u.lsr_errors = 0;
      break;
    }
    case kMsr:
      value = u.msr;
      u.msr &= kMsrInputs;
      break;
    case kScr:
      value = u.kind == UartKind::k8250 ? kNoRegister : u.scr;
      break;
  }
  UartUpdate(u);
  return value;
}

void UartWrite(Uart& u, int offset, uint8_t value, double now, UartEffects* fx) {
  switch (offset) {
    case kData:
      if (u.lcr & kLcrDlab) {
        u.dll = value;
      } else if (Loopback(u)) {
        PushRx(u, value, now);  // the transmitter feeds the receiver
        u.thre_pending = true;
      } else {
        fx->send = true;
        fx->byte = value;
        u.thre_pending = true;  // handed on at once: the holding register is empty again
      }
      break;
    case kIer:
      if (u.lcr & kLcrDlab) {
        u.dlm = value;
      } else {
        bool thre_enabled = !(u.ier & kIerThre) && (value & kIerThre);
        u.ier = value & kIerMask;
        if (thre_enabled) u.thre_pending = true;  // the holding register is empty
      }
      break;
    case kFcr:
      WriteFcr(u, value);
      break;
    case kLcr:
      u.lcr = value;
      FormatEffects(u, fx);
      break;
    case kMcr: {
      bool was_loop = Loopback(u);
      u.mcr = value & kMcrMask;
      if (Loopback(u) || was_loop) SetStatus(u, StatusBits(u));
      ControlEffects(u, fx);
      break;
    }
    case kLsr:
    case kMsr:
      break;  // factory test registers: writes have no effect here
    case kScr:
      if (u.kind != UartKind::k8250) u.scr = value;
      break;
  }
  UartUpdate(u);
}

}  // namespace machine::pc
