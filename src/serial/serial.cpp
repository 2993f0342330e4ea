// The UART port driver: port table, detection, opening and closing with the
// receive interrupt handlers, and the exit handler that closes every port.
//
// Two flows meet here: the main flow, the only writer of RxReadIndex, and a
// port's interrupt handler, the only writer of RxWriteIndex. A stored byte is
// published before the index that covers it (release/acquire), and a slot is
// given back by the reader only after it has been read.
#include "serial/serial.h"

#include <cstring>
#include <new>

#include "console/text.h"
#include "machine/pc/uart_registers.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"

using machine::Inb;
using machine::Outb;

constexpr PortInfo PortTable[5] = {
    {0x000, 0, 0x00, false},
    {0x3F8, 4, 0x10, false},  // COM1
    {0x2F8, 3, 0x08, false},  // COM2
    {0x3E8, 0, 0x00, false},  // COM3: no IRQ, cannot be opened
    {0x2E8, 0, 0x00, false},  // COM4: no IRQ, cannot be opened
};

const char* const UartNames[5] = {"ERROR", "8250", "16450", "16550", "16550A"};

PortState Ports[5];

namespace {

namespace uart = machine::uart;

// Register offsets from the port's base address.
constexpr uint16_t RegData = uart::kData;  // receive buffer / transmit holding register
constexpr uint16_t RegIer = uart::kIer;
constexpr uint16_t RegIir = uart::kIir;
constexpr uint16_t RegFcr = uart::kFcr;
constexpr uint16_t RegLcr = uart::kLcr;
constexpr uint16_t RegMcr = uart::kMcr;
constexpr uint16_t RegLsr = uart::kLsr;
constexpr uint16_t RegMsr = uart::kMsr;
constexpr uint16_t RegScratch = uart::kScr;

constexpr uint16_t MasterPicCommand = 0x20;
constexpr uint16_t MasterPicMask = 0x21;
constexpr uint16_t SlavePicCommand = 0xA0;
constexpr uint16_t SlavePicMask = 0xA1;
constexpr uint8_t EndOfInterrupt = 0x20;

// What the port is programmed with when it opens.
constexpr uint8_t FifoOn = uart::kFcrEnable | uart::kFcrRxReset | uart::kFcrTxReset | uart::kFcrTrigger14;
constexpr uint8_t FifoOff = 0x00;
constexpr uint8_t ReceiveInterruptOnly = uart::kIerRxData;
constexpr uint8_t NoInterrupts = 0x00;
constexpr uint8_t LineOn = uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2;  // OUT2 lets the IRQ through

// Two patterns the scratch register must keep (the 8250 has none).
constexpr uint8_t ScratchPattern1 = 0x5A;
constexpr uint8_t ScratchPattern2 = 0xA5;

machine::ExitHandler PreviousExitProc = nullptr;
bool FailNextAllocation = false;

void SendEndOfInterrupt(bool on_slave) {
  if (on_slave) Outb(SlavePicCommand, EndOfInterrupt);
  Outb(MasterPicCommand, EndOfInterrupt);
}

uint16_t NextIndex(uint16_t index, uint16_t size) {
  return static_cast<uint16_t>(index + 1 >= size ? 0 : index + 1);
}

// True when one more byte fits without the buffer reading as empty. When it
// does not, the byte stays in the UART: the line behind it is held back
// until the reader makes room, so nothing unread is lost.
bool RxHasRoom(const PortState& state) {
  uint16_t write = state.RxWriteIndex.load(std::memory_order_relaxed);
  return NextIndex(write, state.RxBufferSize) != state.RxReadIndex.load(std::memory_order_acquire);
}

void RxStore(PortState& state, uint8_t byte) {
  uint16_t write = state.RxWriteIndex.load(std::memory_order_relaxed);
  state.RxBuffer[write] = byte;
  state.RxWriteIndex.store(NextIndex(write, state.RxBufferSize), std::memory_order_release);
}

uint16_t PicMaskPort(const PortInfo& info) { return info.PortOnSlavePic ? SlavePicMask : MasterPicMask; }

// Polls `ready` until it holds, idling in between; false once SendWaitLimit
// seconds have passed since `start`.
template <typename Ready>
bool AwaitSendCondition(double start, Ready ready) {
  while (!ready()) {
    if (machine::Uptime() - start >= SendWaitLimit) return false;
    machine::Idle();
  }
  return true;
}

}  // namespace

template <int Port>
void RxHandler() {
  constexpr PortInfo info = PortTable[Port];
  PortState& state = Ports[Port];
  SendEndOfInterrupt(info.PortOnSlavePic);
  if (!RxHasRoom(state)) return;
  RxStore(state, Inb(info.PortBase + RegData));
}

template <int Port>
void RxHandlerFifo() {
  constexpr PortInfo info = PortTable[Port];
  PortState& state = Ports[Port];
  // Received data or the FIFO time-out: both ids carry this bit.
  if (Inb(info.PortBase + RegIir) & uart::kIirRxData) {
    do {
      if (!RxHasRoom(state)) break;
      RxStore(state, Inb(info.PortBase + RegData));
    } while (Inb(info.PortBase + RegLsr) & uart::kLsrDataReady);
  }
  SendEndOfInterrupt(info.PortOnSlavePic);
}

template void RxHandler<1>();
template void RxHandler<2>();
template void RxHandler<3>();
template void RxHandler<4>();
template void RxHandlerFifo<1>();
template void RxHandlerFifo<2>();
template void RxHandlerFifo<3>();
template void RxHandlerFifo<4>();

namespace {
constexpr machine::InterruptHandler PlainHandlers[5] = {nullptr, RxHandler<1>, RxHandler<2>, RxHandler<3>,
                                                        RxHandler<4>};
constexpr machine::InterruptHandler FifoHandlers[5] = {nullptr, RxHandlerFifo<1>, RxHandlerFifo<2>,
                                                       RxHandlerFifo<3>, RxHandlerFifo<4>};
}  // namespace

uint8_t PortDetectUart(uint8_t port) {
  const uint16_t base = PortTable[port].PortBase;
  uint8_t lcr = Inb(base + RegLcr);
  uint8_t complement = static_cast<uint8_t>(~lcr);
  Outb(base + RegLcr, complement);
  if (Inb(base + RegLcr) != complement) return UartError;
  Outb(base + RegLcr, lcr);

  uint8_t scratch = Inb(base + RegScratch);
  uint8_t result;
  Outb(base + RegScratch, ScratchPattern1);
  if (Inb(base + RegScratch) != ScratchPattern1) {
    result = Uart8250;
  } else {
    Outb(base + RegScratch, ScratchPattern2);
    if (Inb(base + RegScratch) != ScratchPattern2) {
      result = Uart8250;
    } else {
      uint8_t iir_before = Inb(base + RegIir);
      Outb(base + RegFcr, uart::kFcrEnable);
      uint8_t iir_after = Inb(base + RegIir);
      if (!(iir_before & uart::kIirFifoEnabled)) Outb(base + RegFcr, FifoOff);  // a FIFO found on stays on
      if (iir_after & uart::kIirFifoUsable) {
        result = Uart16550A;
      } else if (iir_after & uart::kIirFifoEnabled) {
        result = Uart16550;
      } else {
        result = Uart16450;
      }
    }
  }
  Outb(base + RegScratch, scratch);
  return result;
}

void PortOpen(uint8_t port, uint16_t buffer_size, bool use_fifo) {
  if (port >= 1 && port <= 4 && Ports[port].PortActive) {
    ReportUartError("Schnittstelle " + IntToText(port) + " bereits aktiviert!");
    return;
  }
  if (port < 1 || port > 4 || PortTable[port].PortIrq == 0) {
    ReportUartError("Port " + IntToText(port) + " not supported.");
    return;
  }
  const PortInfo& info = PortTable[port];
  const uint16_t base = info.PortBase;
  PortState& state = Ports[port];

  state.PortActive = true;

  state.RxBufferSize = buffer_size;
  state.RxBuffer = FailNextAllocation ? nullptr : new (std::nothrow) uint8_t[buffer_size];
  FailNextAllocation = false;
  if (state.RxBuffer == nullptr) {
    // Nothing is hooked yet: the exit handler must find nothing to undo here.
    state.PortActive = false;
    state.RxBufferSize = 0;
    machine::RunError(203, "PortOpen");
  }
  state.RxWriteIndex.store(0, std::memory_order_relaxed);
  state.RxReadIndex.store(0, std::memory_order_relaxed);
  std::memset(state.RxBuffer, 0, buffer_size);

  bool fifo = false;
  if (use_fifo) {
    Outb(base + RegFcr, FifoOn);
    fifo = (Inb(base + RegIir) & uart::kIirFifoUsable) != 0;
    if (!fifo) Outb(base + RegFcr, FifoOff);
  }

  machine::InterruptHandler handler = fifo ? FifoHandlers[port] : PlainHandlers[port];

  const uint8_t vector = IrqVector(port);
  state.SavedVector = machine::GetIntVec(vector);
  machine::SetIntVec(vector, handler);

  Outb(base + RegIer, ReceiveInterruptOnly);

  const uint16_t mask_port = PicMaskPort(info);
  Outb(mask_port, static_cast<uint8_t>(Inb(mask_port) & ~info.PortPicMask));

  ClearPortStatus(port);
}

void PortClose(uint8_t port) {
  if (port < 1 || port > 4 || !Ports[port].PortActive) {
    ReportUartError("Port no " + IntToText(port) + " is not active!");
    return;
  }
  const PortInfo& info = PortTable[port];
  const uint16_t base = info.PortBase;
  PortState& state = Ports[port];

  state.PortActive = false;
  Outb(base + RegIer, NoInterrupts);
  const uint16_t mask_port = PicMaskPort(info);
  Outb(mask_port, static_cast<uint8_t>(Inb(mask_port) | info.PortPicMask));
  Outb(base + RegFcr, FifoOff);
  machine::SetIntVec(IrqVector(port), state.SavedVector);
  ClearPortStatus(port);
  delete[] state.RxBuffer;
  state.RxBuffer = nullptr;
}

uint8_t IrqVector(uint8_t port) {
  uint8_t irq = PortTable[port].PortIrq;
  constexpr uint8_t MasterVectorBase = 0x08;  // IRQ 0..7
  constexpr uint8_t SlaveVectorBase = 0x70;   // IRQ 8..15
  return static_cast<uint8_t>(irq < 8 ? MasterVectorBase + irq : SlaveVectorBase + irq - 8);
}

void ClearPortStatus(uint8_t port) {
  const PortInfo& info = PortTable[port];
  Inb(info.PortBase + RegData);
  Inb(info.PortBase + RegLsr);
  Inb(info.PortBase + RegMsr);
  SendEndOfInterrupt(info.PortOnSlavePic);
}

void ReportUartError(std::string_view message) {
  machine::screen::WriteLn("UART/ERROR: " + std::string(message));
}

void SerialInit() {
  if (machine::ExitProc == ClosePortsAtExit) return;  // already in place: never chain to itself
  PreviousExitProc = machine::ExitProc;
  machine::ExitProc = ClosePortsAtExit;
}

void ClosePortsAtExit() {
  for (uint8_t port = 1; port <= 4; ++port) {
    if (Ports[port].PortActive) PortClose(port);
  }
  machine::ExitProc = PreviousExitProc;
}

// ---- Serial line operations ----------------------------------------------

void PortSetLine(uint8_t port, int32_t speed, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
  const uint16_t base = PortTable[port].PortBase;
  Outb(base + RegLcr, uart::kLcrDlab);
  // A speed of 0 or less has no divisor: the latch gets 0, which the chip
  // takes as "speed unchanged".
  const int32_t divisor = speed > 0 ? uart::kBaudClock / speed : 0;
  Outb(base + RegData, static_cast<uint8_t>(divisor & 0xFF));
  Outb(base + RegIer, static_cast<uint8_t>((divisor >> 8) & 0xFF));
  constexpr int MinDataBits = 5;
  Outb(base + RegLcr, static_cast<uint8_t>((parity << uart::kLcrParityShift) + (data_bits - MinDataBits) +
                                           ((stop_bits - 1) << uart::kLcrStopBitsShift)));
  Outb(base + RegMcr, LineOn);
  Inb(base + RegData);
}

bool PortCharReady(uint8_t port) {
  const PortState& state = Ports[port];
  // A released buffer (after PortClose) has nothing to give.
  if (state.RxBuffer == nullptr) return false;
  return state.RxWriteIndex.load(std::memory_order_acquire) != state.RxReadIndex.load(std::memory_order_relaxed);
}

bool PortReadChar(uint8_t port, uint8_t& ch) {
  PortState& state = Ports[port];
  if (state.RxBuffer == nullptr) return false;
  const uint16_t write = state.RxWriteIndex.load(std::memory_order_acquire);
  const uint16_t read = state.RxReadIndex.load(std::memory_order_relaxed);
  if (write == read) return false;
  ch = state.RxBuffer[read];
  state.RxReadIndex.store(NextIndex(read, state.RxBufferSize), std::memory_order_release);
  return true;
}

bool PortPeekChar(uint8_t port, uint8_t& ch) {
  const PortState& state = Ports[port];
  if (state.RxBuffer == nullptr) return false;
  const uint16_t read = state.RxReadIndex.load(std::memory_order_relaxed);
  if (state.RxWriteIndex.load(std::memory_order_acquire) == read) return false;
  ch = state.RxBuffer[read];
  return true;
}

ModemLineStep PortReadModemLine(uint8_t port, ShortString<255>& line, uint8_t& ch) {
  if (!PortReadChar(port, ch)) return ModemLineStep::kNoByte;
  if (ch == LineFeed) return ModemLineStep::kLineEnded;
  if (ch != CarriageReturn) line.push_back(static_cast<char>(ch));
  return ModemLineStep::kByteAdded;
}

bool PortSendChar(uint8_t port, uint8_t ch) {
  const uint16_t base = PortTable[port].PortBase;
  const double start = machine::Uptime();
  if (!AwaitSendCondition(start, [&] { return (Inb(base + RegLsr) & uart::kLsrThre) != 0; })) return false;
  Outb(base + RegData, ch);
  return true;
}

bool PortSendCharCts(uint8_t port, uint8_t ch) {
  const uint16_t base = PortTable[port].PortBase;
  const double start = machine::Uptime();
  if (!AwaitSendCondition(start, [&] { return (Inb(base + RegMsr) & uart::kMsrCts) != 0; })) return false;
  if (!AwaitSendCondition(start, [&] { return (Inb(base + RegLsr) & uart::kLsrThre) != 0; })) return false;
  Outb(base + RegData, ch);
  return true;
}

bool PortCarrier(uint8_t port) { return (Inb(PortTable[port].PortBase + RegMsr) & uart::kMsrDcd) != 0; }

void PortDropDtr(uint8_t port) {
  const uint16_t mcr = PortTable[port].PortBase + RegMcr;
  Outb(mcr, static_cast<uint8_t>(Inb(mcr) & ~uart::kMcrDtr));
}

void PortRaiseDtr(uint8_t port) {
  const uint16_t mcr = PortTable[port].PortBase + RegMcr;
  Outb(mcr, static_cast<uint8_t>(Inb(mcr) | uart::kMcrDtr));
}

bool PortClearToSend(uint8_t port) {
  const uint16_t base = PortTable[port].PortBase;
  if (!(Inb(base + RegMsr) & uart::kMsrCts)) return false;
  return (Inb(base + RegLsr) & uart::kLsrThre) != 0;
}

// ---- Tests ---------------------------------------------------------------

void SerialResetForTest() {
  for (uint8_t port = 1; port <= 4; ++port) {
    PortState& state = Ports[port];
    if (state.PortActive) {
      // Masked first: a handler still running on a line thread finishes
      // before the mask write returns, and none starts after it.
      const PortInfo& info = PortTable[port];
      const uint16_t mask_port = PicMaskPort(info);
      Outb(mask_port, static_cast<uint8_t>(Inb(mask_port) | info.PortPicMask));
      machine::SetIntVec(IrqVector(port), state.SavedVector);
    }
    delete[] state.RxBuffer;
    state.RxBuffer = nullptr;
    state.PortActive = false;
    state.RxBufferSize = 0;
    state.RxWriteIndex.store(0);
    state.RxReadIndex.store(0);
    state.SavedVector = nullptr;
  }
  PreviousExitProc = nullptr;
  FailNextAllocation = false;
}

void SerialFailNextAllocationForTest() { FailNextAllocation = true; }
