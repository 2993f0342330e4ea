// The scripted far end of the tests: a Line whose bytes fall due at machine
// clock times (test code only, so it lives in the kit, not in the machine).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "machine/line/line.h"

namespace machine {

// A scripted far end for tests, driven by the machine clock (a FakeClock).
// It has no thread: the machine pumps it after every Idle().
class ScriptLine : public Line {
 public:
  ScriptLine();
  // Bytes the far end sends, due at machine Uptime() `at` (now when < 0).
  void PeerSends(std::string_view bytes, double at = -1);
  void PeerSends(const std::vector<uint8_t>& bytes, double at = -1);
  // Called for every byte the UART sends, on the sending flow; the script may
  // answer with PeerSends().
  std::function<void(ScriptLine&, uint8_t)> on_receive;
  std::string Sent() const;  // every byte sent so far
  void ClearSent();
  void SetCarrier(bool up);
  void DropCarrierAt(double at);
  void SetCts(bool up);
  bool Dtr() const;
  bool hang_up_on_dtr = true;  // DTR falling drops the carrier
  int dtr_drops() const;

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override;
  bool Write(const uint8_t* buf, size_t n) override;
  void SetControl(bool dtr, bool rts) override;
  ModemStatus Status() override;
  bool Threaded() const override { return false; }
  std::string Describe() const override { return "script"; }

 private:
  struct Pending {
    double at;
    uint8_t byte;
  };
  mutable std::mutex mu_;
  std::deque<Pending> incoming_;
  std::string sent_;
  bool carrier_ = true;
  double drop_at_ = -1;
  bool cts_ = true;
  bool dtr_ = false;
  bool rts_ = false;
  int dtr_drops_ = 0;
};

}  // namespace machine
