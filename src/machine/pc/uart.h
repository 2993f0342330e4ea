// The register model of one 8250-family UART. It knows registers only: the
// bus serialises access to it, the line thread feeds its receiver, and what a
// register write asks of the line behind it is handed back as UartEffects so
// that the caller can do it without holding the chip's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/line/line.h"
#include "machine/pc/uart_registers.h"

namespace machine::pc {

struct Uart {
  bool present = false;
  UartKind kind = UartKind::k16550A;

  uint8_t ier = 0;
  uint8_t lcr = 0;
  uint8_t mcr = 0;
  uint8_t lsr_errors = 0;  // OE, PE, FE, BI as latched until LSR is read
  uint8_t msr = 0;         // status bits 7-4 and delta bits 3-0
  uint8_t scr = 0;
  uint8_t dll = 12;  // power-on divisor: 9600 bits per second
  uint8_t dlm = 0;
  bool fifo_on = false;  // FCR bit 0 as last written (16550 and 16550A only)
  uint8_t trigger = 1;   // receive FIFO trigger level

  // The receive path: a 16-byte FIFO, of which only the first place is
  // used when the chip has no working FIFO or it is off.
  uint8_t rx[uart::kFifoDepth] = {};
  int rx_head = 0;
  int rx_count = 0;
  uint8_t last_rbr = 0;  // what an empty receive register reads

  bool thre_pending = false;     // transmitter-empty interrupt armed
  bool timeout_pending = false;  // FIFO character time-out reached
  double last_rx_activity = 0;   // last byte into or out of the receive FIFO

  ModemStatus line_inputs;  // the line's modem status as last seen

  // What the line was last told, so that only changes reach it.
  bool told_dtr = false;
  bool told_rts = false;
  uint16_t told_divisor = 0;
  uint8_t told_lcr = 0;

  uint8_t iir = uart::kIirNonePending;
  bool irq = false;        // interrupt output after the OUT2 gate
  uint64_t rx_pops = 0;    // bytes taken out of the receive path so far
};

struct UartEffects {
  bool send = false;  // a byte for the line's transmitter
  uint8_t byte = 0;
  bool control = false;  // DTR/RTS as the line sees them changed
  bool dtr = false;
  bool rts = false;
  bool format = false;  // speed or character format changed
  long bps = 0;
  uint8_t lcr = 0;
};

// Power-on state of a chip of `kind` at a present address.
void UartReset(Uart& u, UartKind kind);
uint8_t UartRead(Uart& u, int offset, double now);
void UartWrite(Uart& u, int offset, uint8_t value, double now, UartEffects* effects);

// How many more received bytes the chip can hold without an overrun.
int UartRxRoom(const Uart& u);
// Bytes from the line into the receiver; bytes beyond the room overrun.
void UartReceive(Uart& u, const uint8_t* bytes, size_t n, double now);
// The line's modem status; changes set the MSR delta bits (outside loopback).
void UartSetLineInputs(Uart& u, const ModemStatus& status);
// Marks the FIFO character time-out once four character times passed quietly.
void UartCheckTimeout(Uart& u, double now);
// When the character time-out falls due, or a negative value when none is running.
double UartTimeoutDeadline(const Uart& u);
// Seconds one character takes at the programmed speed and format.
double UartCharTime(const Uart& u);

}  // namespace machine::pc
