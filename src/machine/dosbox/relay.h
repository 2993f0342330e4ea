// The relay between the call's line and the modem DOSBox emulates on the DOS
// program's COM port. No I/O and no clock here: the loop that owns the
// descriptors tells it what arrived and when, and asks what to send, what to
// read and when it next has to look again.
//
// DOSBox's modem dials the relay (ATDT 127.0.0.1:<port>), so its carrier
// rises with the connection and drops when the relay closes it. It runs in
// telnet mode (ATNET1), which the relay speaks toward it:
// - every 0xFF from the line goes to DOSBox as 0xFF 0xFF, after an opening
//   IAC WILL BINARY that makes the modem read that pair as one data byte;
// - after half a second without a byte for DOSBox the relay sends IAC GA, a
//   no-op the modem swallows. Without it the modem's "+++" detection arms
//   after a second without incoming data, and from then on it withholds
//   every batch of outgoing bytes that holds a "+": a DOS program sending
//   while the other side was quiet would lose data.
// Bytes from DOSBox (the modem does not escape them) go to the line as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace machine::dosbox {

inline constexpr uint8_t kTelnetIac = 0xFF;
inline constexpr uint8_t kTelnetWill = 0xFB;
inline constexpr uint8_t kTelnetBinary = 0x00;
inline constexpr uint8_t kTelnetGoAhead = 0xF9;

// Seconds.
struct RelayLimits {
  double start = 30;       // DOSBox must have dialled within this of its start
  double stall = 300;      // no byte either way for this long: the program is stopped
  double end = 30;         // the program may run on this long after the call or its own line ended
  double kill = 5;         // after SIGTERM, SIGKILL
  double hold = 1;         // the line's bytes wait this long for the program's first byte
  double keepalive = 0.5;  // quiet toward DOSBox before an IAC GA
  double drain = 0.2;      // after the last byte taken by DOSBox, before its carrier drops
};

// Why the relay had DOSBox stopped.
enum class StopReason { kNone, kNoDial, kStalled, kCallEnded, kHungUp };

enum class Signal { kNone, kTerm, kKill };

class Relay {
 public:
  // DOSBox was started at `now`.
  Relay(const RelayLimits& limits, double now);

  // ---- what happened
  void Dialled(double now);  // DOSBox's modem connected to the relay
  void FromLine(const uint8_t* bytes, size_t n, double now);
  void FromDos(const uint8_t* bytes, size_t n, double now);
  void LineEnded(double now);  // the call is over: hung up, or the carrier dropped
  void DosHungUp(double now);  // DOSBox closed its connection
  void DosboxEnded(double now);

  // ---- what to do
  // Whether to read the line / DOSBox's connection now: not before DOSBox
  // dialled, not after either ended, not while much waits for the other side.
  bool WantLine() const;
  bool WantDos() const;
  // Bytes for DOSBox now (the opening, a keepalive, the line's bytes once the
  // hold is over); SentToDos(n) when n of them were taken.
  std::string_view ForDos(double now);
  void SentToDos(size_t n, double now);
  // Bytes for the line; SentToLine(n) when n of them were taken.
  std::string_view ForLine() const { return to_line_; }
  void SentToLine(size_t n);
  // Whether DOSBox's carrier should drop now: the call has ended and every
  // byte for it has been taken; `queued` is what the kernel still holds of
  // what was sent to DOSBox.
  bool DropCarrier(double now, size_t queued);
  bool CarrierDropped() const { return carrier_dropped_; }
  // The signal for DOSBox that is due now, if any.
  Signal Due(double now);
  // The earliest time after `now` at which something may be due; a large
  // value when nothing is waiting on time.
  double NextDeadline(double now) const;
  // Whether everything is over: DOSBox ended, its connection is closed, and
  // what it sent is on the line (or the line is gone, or took nothing more
  // for the end limit).
  bool Finished(double now) const;

  StopReason Reason() const { return reason_; }
  bool Dialled() const { return dialled_; }
  bool LineEnded() const { return line_ended_; }
  // When the program sent its first and its last byte (-1: never), and the bytes moved.
  double FirstDosByteAt() const { return first_dos_byte_at_; }
  double LastDosByteAt() const { return last_dos_byte_at_; }
  uint64_t BytesFromLine() const { return from_line_; }
  uint64_t BytesFromDos() const { return from_dos_; }

 private:
  void Stop(StopReason why, double now);
  bool Released(double now) const;

  RelayLimits limits_;
  double started_;
  bool dialled_ = false;
  double dialled_at_ = 0;
  bool line_ended_ = false;
  double line_ended_at_ = 0;
  bool dos_hung_up_ = false;
  double dos_hung_up_at_ = 0;
  bool dosbox_ended_ = false;
  double dosbox_ended_at_ = 0;
  bool carrier_dropped_ = false;
  double drain_since_ = -1;
  double queue_looked_at_ = -1;  // when the kernel still held bytes for DOSBox
  double last_traffic_ = 0;
  double last_to_dos_ = 0;
  double first_dos_byte_at_ = -1;
  double last_dos_byte_at_ = -1;
  std::string opening_;  // IAC WILL BINARY, not yet taken
  std::string to_dos_;   // the line's bytes, escaped
  std::string keepalive_;
  std::string to_line_;
  StopReason reason_ = StopReason::kNone;
  double stop_at_ = -1;
  bool term_sent_ = false;
  bool kill_sent_ = false;
  uint64_t from_line_ = 0;
  uint64_t from_dos_ = 0;
};

}  // namespace machine::dosbox
