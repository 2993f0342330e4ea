// The lines that stand behind the emulated UARTs: what the far end of a COM
// port is. A line moves bytes and carries the modem control lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

struct ModemStatus {
  bool dcd = false;  // carrier detect
  bool cts = false;  // clear to send
  bool dsr = false;
  bool ri = false;
};

class Line {
 public:
  virtual ~Line() = default;
  // Takes up to `max` received bytes, waiting at most `timeout_ms` (0: do not
  // wait). Returns how many were taken; 0 when none came in time or the
  // connection has ended (Status().dcd then reads false).
  virtual size_t Read(uint8_t* buf, size_t max, int timeout_ms) = 0;
  // Sends bytes. Bounded: a far end that takes nothing for a long time is
  // treated as gone (the carrier drops). Returns false when the line is gone.
  virtual bool Write(const uint8_t* buf, size_t n) = 0;
  // The UART's outputs: DTR and RTS from the MCR.
  virtual void SetControl(bool dtr, bool rts) = 0;
  // The UART's inputs for the MSR.
  virtual ModemStatus Status() = 0;
  // Speed and format as programmed through the divisor latch and LCR.
  virtual void SetFormat(long bps, uint8_t lcr) { (void)bps; (void)lcr; }
  // The descriptor a child program may use for the connection, or -1.
  virtual int HandOverFd() { return -1; }
  // Lines with no thread of their own are pumped after every Idle() instead
  // (test doubles driven by a fake clock).
  virtual bool Threaded() const { return true; }
  // A descriptor that becomes readable when Read() has something, or -1.
  virtual int WaitFd() { return -1; }
  // Ends a Read() that waits (a line without WaitFd()), now or the next one:
  // it returns 0 at once. From any thread; lines with a WaitFd() need not.
  virtual void InterruptRead() {}
  // Whether the modem lines may change with no event the line's thread sees
  // (a real serial port's carrier), so that Status() must be looked at
  // periodically. Otherwise they change only by this line's own calls: a
  // Read() that finds the call gone, a failed Write(), SetControl().
  virtual bool StatusNeedsPolling() { return false; }
  virtual std::string Describe() const = 0;
};

enum class UartKind { k8250, k16450, k16550, k16550A };

// "fd:<N>", "tty:<device>", "stdio", "modem", "none", then ",key=value" items
// (uart=8250|16450|16550|16550A; modem=none on fd: and tty:).
struct LineSetting {
  std::string kind;    // fd, tty, stdio, modem, none
  int fd = -1;         // fd:
  std::string device;  // tty:
  UartKind uart = UartKind::k16550A;
  bool no_modem = false;  // modem=none: a direct cable, no modem answers (fd: and tty:)
};
bool ParseLineSetting(std::string_view text, LineSetting* setting, std::string* error);

// COMn's setting: PALVO_COM<n>, or when it is unset "modem" for COM1 and
// COM2 and "none" for COM3 and COM4. `source` reads "PALVO_COM<n>=<text>",
// the start of every message about the setting.
struct ComSetting {
  std::string source;
  LineSetting line;
};
// False with `error` ("<source>: <why>") when the text does not parse.
bool ComSettingFromEnvironment(int n, ComSetting* setting, std::string* error);

// An already connected descriptor: socket, pipe pair (one descriptor for
// both ways), or tty. Carrier is up while it is open; DTR falling hangs up.
// With `look_until_sending`, a socket's bytes stay on the connection until
// the first Write(): reads before it only look, so a call handed on
// unanswered loses nothing.
std::unique_ptr<Line> MakeFdLine(int fd, bool look_until_sending = false);
// The call on standard input and output ("stdio": inetd, a systemd socket
// with Accept=yes): the connection, a socket, is moved off
// descriptors 0 and 1; standard input becomes /dev/null (no keys) and
// standard output goes to standard error, or to /dev/null when standard
// error is the connection too. It looks until sending, as a socket fd:
// line does. nullptr and `error` when standard input is no socket.
std::unique_ptr<Line> MakeStdioLine(std::string* error);
// Takes the connected socket on standard input for this program's own use:
// its descriptor (close-on-exec, above the numbers children are given), or
// -1 with `error` set. Standard input becomes /dev/null and standard output
// goes to standard error, or nowhere when standard error is the call too
// (inetd), so that nothing else reaches the caller.
int TakeStdioConnection(std::string* error);
// A real serial port in raw 8-bit mode. nullptr and `error` when it fails.
std::unique_ptr<Line> MakeTtyLine(const std::string& device, std::string* error);
// The virtual Hayes modem, dialling over TCP through the phone book.
std::unique_ptr<Line> MakeVirtualModem(const std::string& phonebook_path);
// A direct cable on `cable`: modem commands are answered on the spot (OK;
// CONNECT <speed> to a dial), carrier shows from the dial until DTR falls.
std::unique_ptr<Line> MakeDirectLine(std::unique_ptr<Line> cable);
// Builds the line for a parsed setting (nullptr for "none").
std::unique_ptr<Line> MakeLine(const LineSetting& setting, std::string* error);

}  // namespace machine
