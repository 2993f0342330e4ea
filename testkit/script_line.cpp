// The scripted far end of tests: bytes fall due at machine clock times, in
// the order they were given; every byte the UART sends is shown to the script.
#include "script_line.h"
#include "machine/runtime/runtime.h"

namespace machine {

ScriptLine::ScriptLine() = default;

void ScriptLine::PeerSends(std::string_view bytes, double at) {
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  PeerSends(v, at);
}

void ScriptLine::PeerSends(const std::vector<uint8_t>& bytes, double at) {
  double due = at < 0 ? Uptime() : at;
  std::lock_guard<std::mutex> lock(mu_);
  for (uint8_t b : bytes) incoming_.push_back(Pending{due, b});
}

std::string ScriptLine::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void ScriptLine::ClearSent() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
}

void ScriptLine::SetCarrier(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  carrier_ = up;
  drop_at_ = -1;
}

void ScriptLine::DropCarrierAt(double at) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_at_ = at;
}

void ScriptLine::SetCts(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  cts_ = up;
}

bool ScriptLine::Dtr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dtr_;
}

int ScriptLine::dtr_drops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dtr_drops_;
}

size_t ScriptLine::Read(uint8_t* buf, size_t max, int timeout_ms) {
  (void)timeout_ms;  // driven by the machine clock: nothing to wait for here
  double now = Uptime();
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  while (n < max && !incoming_.empty() && incoming_.front().at <= now) {
    buf[n++] = incoming_.front().byte;
    incoming_.pop_front();
  }
  return n;
}

bool ScriptLine::Write(const uint8_t* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(static_cast<char>(buf[i]));
    }
    // Called without the lock: the script may answer with PeerSends().
    if (on_receive) on_receive(*this, buf[i]);
  }
  return true;
}

void ScriptLine::SetControl(bool dtr, bool rts) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dtr_ && !dtr) {
    ++dtr_drops_;
    if (hang_up_on_dtr) {
      carrier_ = false;
      drop_at_ = -1;
    }
  }
  dtr_ = dtr;
  rts_ = rts;
}

ModemStatus ScriptLine::Status() {
  double now = Uptime();
  std::lock_guard<std::mutex> lock(mu_);
  if (drop_at_ >= 0 && now >= drop_at_) {
    carrier_ = false;
    drop_at_ = -1;
  }
  return ModemStatus{carrier_, cts_, true, false};
}

}  // namespace machine
