// Speed and character format of a tty from the UART's divisor and LCR.
#pragma once

#include <termios.h>

#include <cstdint>

namespace machine {

// The nearest standard speed to `bps`; data bits, stop bits and parity
// (odd, even, mark, space) from the LCR's low six bits.
void ApplyUartFormat(termios& t, long bps, uint8_t lcr);

// The output speed of a tty in bit/s; 0 when `fd` is no tty or its speed is
// none of the standard ones.
long TtySpeed(int fd);

}  // namespace machine
