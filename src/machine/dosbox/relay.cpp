#include "machine/dosbox/relay.h"

#include <algorithm>

namespace machine::dosbox {

namespace {

// Past this much waiting for the other side a direction stops reading, so
// that a side that takes nothing holds the other back instead of filling memory.
constexpr size_t kBacklog = 64 * 1024;
constexpr double kNever = 1e300;
// How often the kernel's queue toward DOSBox is looked at while the carrier
// waits for it to empty.
constexpr double kQueueLook = 0.02;

}  // namespace

Relay::Relay(const RelayLimits& limits, double now) : limits_(limits), started_(now) {}

void Relay::Dialled(double now) {
  dialled_ = true;
  dialled_at_ = now;
  last_traffic_ = now;
  last_to_dos_ = now;
  opening_ = {static_cast<char>(kTelnetIac), static_cast<char>(kTelnetWill), static_cast<char>(kTelnetBinary)};
}

void Relay::FromLine(const uint8_t* bytes, size_t n, double now) {
  if (n == 0) return;
  from_line_ += n;
  last_traffic_ = now;
  for (size_t i = 0; i < n; ++i) {
    to_dos_.push_back(static_cast<char>(bytes[i]));
    if (bytes[i] == kTelnetIac) to_dos_.push_back(static_cast<char>(kTelnetIac));
  }
}

void Relay::FromDos(const uint8_t* bytes, size_t n, double now) {
  if (n == 0) return;
  from_dos_ += n;
  last_traffic_ = now;
  if (first_dos_byte_at_ < 0) first_dos_byte_at_ = now;
  last_dos_byte_at_ = now;
  if (!line_ended_) to_line_.append(reinterpret_cast<const char*>(bytes), n);
}

void Relay::LineEnded(double now) {
  if (line_ended_) return;
  line_ended_ = true;
  line_ended_at_ = now;
  to_line_.clear();
}

void Relay::DosHungUp(double now) {
  if (dos_hung_up_) return;
  dos_hung_up_ = true;
  dos_hung_up_at_ = now;
}

void Relay::DosboxEnded(double now) {
  if (dosbox_ended_) return;
  dosbox_ended_ = true;
  dosbox_ended_at_ = now;
}

bool Relay::WantLine() const { return dialled_ && !line_ended_ && !carrier_dropped_ && to_dos_.size() < kBacklog; }

bool Relay::WantDos() const { return dialled_ && !dos_hung_up_ && to_line_.size() < kBacklog; }

bool Relay::Released(double now) const {
  // Held until the program shows it is reading the port: a program that
  // clears its UART at start would drop what came before. Not for ever,
  // for a program that waits to hear first.
  return first_dos_byte_at_ >= 0 || line_ended_ || now - dialled_at_ >= limits_.hold;
}

std::string_view Relay::ForDos(double now) {
  if (!dialled_ || dos_hung_up_ || carrier_dropped_) return {};
  if (!opening_.empty()) return opening_;
  if (!keepalive_.empty()) return keepalive_;  // a half-sent pair is finished first
  if (!to_dos_.empty() && Released(now)) return to_dos_;
  if (!line_ended_ && now - last_to_dos_ >= limits_.keepalive) {
    keepalive_ = {static_cast<char>(kTelnetIac), static_cast<char>(kTelnetGoAhead)};
    return keepalive_;
  }
  return {};
}

void Relay::SentToDos(size_t n, double now) {
  if (n == 0) return;
  last_to_dos_ = now;
  // The same order as ForDos offers them.
  std::string* from = !opening_.empty() ? &opening_ : !keepalive_.empty() ? &keepalive_ : &to_dos_;
  from->erase(0, std::min(n, from->size()));
}

void Relay::SentToLine(size_t n) { to_line_.erase(0, std::min(n, to_line_.size())); }

bool Relay::DropCarrier(double now, size_t queued) {
  if (!dialled_ || !line_ended_ || carrier_dropped_ || dos_hung_up_) return false;
  // Nothing tells when the kernel's queue has emptied: it is looked at again soon.
  queue_looked_at_ = queued > 0 ? now : -1;
  if (!opening_.empty() || !keepalive_.empty() || !to_dos_.empty() || queued > 0) {
    drain_since_ = -1;
    return false;
  }
  // The kernel has handed everything over; DOSBox's modem still passes it
  // on to the UART at the port's speed.
  if (drain_since_ < 0) drain_since_ = now;
  if (now - drain_since_ < limits_.drain) return false;
  carrier_dropped_ = true;
  return true;
}

void Relay::Stop(StopReason why, double now) {
  reason_ = why;
  stop_at_ = now;
}

Signal Relay::Due(double now) {
  if (dosbox_ended_) return Signal::kNone;
  if (reason_ == StopReason::kNone) {
    if (!dialled_ && !line_ended_ && now - started_ >= limits_.start)
      Stop(StopReason::kNoDial, now);
    else if (dialled_ && !line_ended_ && !dos_hung_up_ && now - last_traffic_ >= limits_.stall)
      Stop(StopReason::kStalled, now);
    else if (line_ended_ && now - line_ended_at_ >= limits_.end)
      Stop(StopReason::kCallEnded, now);
    else if (dos_hung_up_ && now - dos_hung_up_at_ >= limits_.end)
      Stop(StopReason::kHungUp, now);
    else
      return Signal::kNone;
  }
  if (!term_sent_) {
    term_sent_ = true;
    return Signal::kTerm;
  }
  if (!kill_sent_ && now - stop_at_ >= limits_.kill) {
    kill_sent_ = true;
    return Signal::kKill;
  }
  return Signal::kNone;
}

double Relay::NextDeadline(double now) const {
  double t = kNever;
  if (!dosbox_ended_) {
    if (reason_ != StopReason::kNone) {
      if (!kill_sent_) t = std::min(t, stop_at_ + limits_.kill);
    } else {
      if (!dialled_ && !line_ended_) t = std::min(t, started_ + limits_.start);
      if (dialled_ && !line_ended_ && !dos_hung_up_) t = std::min(t, last_traffic_ + limits_.stall);
      if (line_ended_) t = std::min(t, line_ended_at_ + limits_.end);
      if (dos_hung_up_) t = std::min(t, dos_hung_up_at_ + limits_.end);
    }
  }
  if (dialled_ && !dos_hung_up_ && !carrier_dropped_) {
    const bool holding = !to_dos_.empty() && !Released(now);
    if (holding) t = std::min(t, dialled_at_ + limits_.hold);
    // A keepalive is due only when nothing else waits to go: bytes that wait
    // for DOSBox to take them are waited for on its descriptor.
    const bool idle = opening_.empty() && keepalive_.empty() && (to_dos_.empty() || holding);
    if (!line_ended_ && idle) t = std::min(t, last_to_dos_ + limits_.keepalive);
    if (drain_since_ >= 0) t = std::min(t, drain_since_ + limits_.drain);
    if (queue_looked_at_ >= 0) t = std::min(t, queue_looked_at_ + kQueueLook);
  }
  if (dosbox_ended_ && !to_line_.empty()) t = std::min(t, dosbox_ended_at_ + limits_.end);
  return t;
}

bool Relay::Finished(double now) const {
  if (!dosbox_ended_) return false;
  // What it sent before it ended is still to be read, unless the relay closed the connection itself.
  if (dialled_ && !dos_hung_up_ && !carrier_dropped_) return false;
  // A line that takes nothing more is given up on after the end limit.
  return to_line_.empty() || line_ended_ || now - dosbox_ended_at_ >= limits_.end;
}

}  // namespace machine::dosbox
