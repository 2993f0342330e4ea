// Speed and character format of a tty from the UART's divisor and LCR.
#pragma once

#include <termios.h>

#include <cstdint>

namespace machine {

// The nearest standard speed to `bps`; data bits, stop bits and parity
// (odd, even, mark, space) from the LCR's low six bits.
void ApplyUartFormat(termios& t, long bps, uint8_t lcr);

}  // namespace machine
