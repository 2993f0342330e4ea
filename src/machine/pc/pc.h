// The stand-in PC hardware: an I/O bus with UART chips and two 8259
// interrupt controllers, and an interrupt vector table whose handlers run
// when a chip raises its line and the controller lets it through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "machine/line/line.h"

namespace machine {

uint8_t Inb(uint16_t port);  // an address where nothing answers reads FFh
void Outb(uint16_t port, uint8_t value);

using InterruptHandler = void (*)();
InterruptHandler GetIntVec(uint8_t vector);
void SetIntVec(uint8_t vector, InterruptHandler handler);

namespace pc {

// COMn at its standard address (3F8h, 2F8h, 3E8h, 2E8h) with its IRQ line
// (4, 3, none, none). The line gets a thread of its own that reads it, feeds
// the chip's receiver and delivers interrupts, unless it is not Threaded().
void InstallComPort(int n, std::unique_ptr<Line> line, UartKind kind);
// Nothing at COMn's address: every register reads FFh.
void InstallEmptyPort(int n);
// Builds COM1..COM4 from PALVO_COM<n> (COM1, COM2 default "modem"; COM3,
// COM4 "none"). False with `error` set when a setting cannot be used.
bool InstallComPortsFromEnvironment(std::string* error);
Line* ComLine(int n);  // nullptr when the address is empty

// While a child program uses the connection: the line thread stops reading.
// Returns the descriptor to hand over, or -1 when the line has none.
int HandOverLine(int n);
void TakeBackLine(int n);

// Power-on state: no chips, every vector on the default handler, both
// controllers with their power-on masks (21h B8h, A1h BDh: IRQ 3 and 4
// masked). Stops line threads and removes the bus trace.
void Reset();

// Tests: every Inb/Outb as it happens, on the flow that does it (the main
// flow, or a line thread running a handler). The callback must not use the bus.
struct BusAccess {
  bool write;
  uint16_t port;
  uint8_t value;
};
using BusTrace = std::function<void(const BusAccess&)>;
void SetBusTrace(BusTrace trace);  // an empty function stops tracing

}  // namespace pc
}  // namespace machine
