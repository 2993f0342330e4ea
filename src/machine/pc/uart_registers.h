// The 8250-family register map: offsets from a port's base address and the
// bits of each register, as the chip's data sheet names them. Shared by the
// chip model and the port driver that programs it.
#pragma once

#include <cstdint>

namespace machine::uart {

// Register offsets.
constexpr int kData = 0;  // RBR (read) / THR (write); DLL while LCR.DLAB is set
constexpr int kIer = 1;   // DLM while LCR.DLAB is set
constexpr int kIir = 2;   // read
constexpr int kFcr = 2;   // write (16550 and 16550A)
constexpr int kLcr = 3;
constexpr int kMcr = 4;
constexpr int kLsr = 5;
constexpr int kMsr = 6;
constexpr int kScr = 7;
constexpr int kRegisterCount = 8;

constexpr int kFifoDepth = 16;  // the 16550A's receive FIFO

// IER: which sources may interrupt.
constexpr uint8_t kIerRxData = 0x01;      // received data (and the FIFO time-out)
constexpr uint8_t kIerThre = 0x02;        // transmit holding register empty
constexpr uint8_t kIerLineStatus = 0x04;  // overrun, parity, framing, break
constexpr uint8_t kIerModemStatus = 0x08;
constexpr uint8_t kIerMask = 0x0F;

// IIR: the pending interrupt of highest priority in bits 3..0, the FIFO
// state in bits 7..6.
constexpr uint8_t kIirIdMask = 0x0F;
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirRxData = 0x04;  // also set in the time-out id
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirRxTimeout = 0x0C;
constexpr uint8_t kIirFifoEnabled = 0x80;  // FCR bit 0 set (16550 and 16550A)
constexpr uint8_t kIirFifoUsable = 0x40;   // the FIFO works (16550A only)

// FCR.
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrRxReset = 0x02;
constexpr uint8_t kFcrTxReset = 0x04;
constexpr int kFcrTriggerShift = 6;  // bits 7..6: 1, 4, 8 or 14 bytes
constexpr uint8_t kFcrTrigger14 = 0xC0;

// LCR.
constexpr uint8_t kLcrWordLengthMask = 0x03;  // 5 + value data bits
constexpr uint8_t kLcrTwoStopBits = 0x04;
constexpr int kLcrStopBitsShift = 2;
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr int kLcrParityShift = 3;  // bits 5..3: parity enable, even, stick
constexpr uint8_t kLcrFormatMask = 0x7F;  // all but DLAB
constexpr uint8_t kLcrDlab = 0x80;

// MCR.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt line on the PC
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kMcrMask = 0x1F;

// LSR.
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParityError = 0x04;
constexpr uint8_t kLsrFramingError = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParityError | kLsrFramingError | kLsrBreak;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;

// MSR: deltas in bits 3..0, the inputs in bits 7..4.
constexpr uint8_t kMsrDcts = 0x01;
constexpr uint8_t kMsrDdsr = 0x02;
constexpr uint8_t kMsrTeri = 0x04;  // RI went off
constexpr uint8_t kMsrDdcd = 0x08;
constexpr uint8_t kMsrDeltas = 0x0F;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrInputs = 0xF0;

// The divisor latch counts down from this rate: divisor 1 is 115200 bits
// per second, 12 (the power-on value) 9600.
constexpr long kBaudClock = 115200;

}  // namespace machine::uart
