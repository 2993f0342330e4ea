// A far end for chip tests that records what the UART asks of the line:
// no thread, pumped after every Idle() like the scripted line.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "machine/line/line.h"

class RecordingLine : public machine::Line {
 public:
  std::deque<uint8_t> incoming;
  std::string sent;
  std::vector<std::pair<bool, bool>> controls;  // (dtr, rts) as told
  std::vector<std::pair<long, uint8_t>> formats;
  machine::ModemStatus status{true, true, true, false};

  void Give(std::string_view bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

  size_t Read(uint8_t* buf, size_t max, int) override {
    size_t n = 0;
    while (n < max && !incoming.empty()) {
      buf[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  bool Write(const uint8_t* buf, size_t n) override {
    sent.append(reinterpret_cast<const char*>(buf), n);
    return true;
  }
  void SetControl(bool dtr, bool rts) override { controls.emplace_back(dtr, rts); }
  machine::ModemStatus Status() override { return status; }
  void SetFormat(long bps, uint8_t lcr) override { formats.emplace_back(bps, lcr); }
  bool Threaded() const override { return false; }
  std::string Describe() const override { return "recording"; }
};
