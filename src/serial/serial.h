// The UART port driver and the serial line operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/short_string.h"
#include "machine/pc/pc.h"

struct PortInfo {
  uint16_t PortBase;
  uint8_t PortIrq;  // 0: cannot be opened
  uint8_t PortPicMask;
  bool PortOnSlavePic;
};
extern const PortInfo PortTable[5];  // entries 1..4

enum : uint8_t { UartError = 0, Uart8250 = 1, Uart16450 = 2, Uart16550 = 3, Uart16550A = 4 };
extern const char* const UartNames[5];

struct PortState {
  bool PortActive = false;
  uint16_t RxBufferSize = 0;
  uint8_t* RxBuffer = nullptr;
  std::atomic<uint16_t> RxWriteIndex{0};  // written only by the interrupt handler
  std::atomic<uint16_t> RxReadIndex{0};   // written only by the main flow
  machine::InterruptHandler SavedVector = nullptr;
};
extern PortState Ports[5];  // entries 1..4

uint8_t PortDetectUart(uint8_t port);
void PortOpen(uint8_t port, uint16_t buffer_size, bool use_fifo);
void PortClose(uint8_t port);
uint8_t IrqVector(uint8_t port);
void ClearPortStatus(uint8_t port);
void ReportUartError(std::string_view message);
void SerialInit();
void ClosePortsAtExit();
// The receive interrupt handlers, one of each kind bound to each port 1..4.
template <int Port>
void RxHandler();
template <int Port>
void RxHandlerFifo();

void PortSetLine(uint8_t port, int32_t speed, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);
bool PortCharReady(uint8_t port);
bool PortReadChar(uint8_t port, uint8_t& ch);
// The next received byte, left in the buffer for the next PortReadChar.
bool PortPeekChar(uint8_t port, uint8_t& ch);

// A modem's replies come as lines ended by CR LF. One step of reading such a
// line: a received byte (kept in `ch`) is added to `line`, except that a
// carriage return is dropped and a line feed ends the line without being
// added. The caller decides what a finished line means and empties it.
constexpr uint8_t CarriageReturn = 13;
constexpr uint8_t LineFeed = 10;
enum class ModemLineStep { kNoByte, kByteAdded, kLineEnded };
ModemLineStep PortReadModemLine(uint8_t port, ShortString<255>& line, uint8_t& ch);
// The two sends wait for the transmitter (and CTS) at most SendWaitLimit
// seconds; they return false when that limit ran out and nothing was sent.
constexpr double SendWaitLimit = 30.0;
bool PortSendChar(uint8_t port, uint8_t ch);
bool PortSendCharCts(uint8_t port, uint8_t ch);
bool PortCarrier(uint8_t port);
void PortDropDtr(uint8_t port);
void PortRaiseDtr(uint8_t port);
bool PortClearToSend(uint8_t port);

// Tests: every port inactive again (its vector and IRQ mask put back), buffers
// released, the saved exit handler forgotten.
void SerialResetForTest();
// Tests: the next receive buffer allocation fails as if the heap were full.
void SerialFailNextAllocationForTest();
