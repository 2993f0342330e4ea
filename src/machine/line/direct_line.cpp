// A port with no modem behind it: a direct cable (null modem) to the other
// system, on a tty or a descriptor. What a program sends to the modem is
// answered here as a Hayes modem would answer it: OK to every command line,
// CONNECT <speed> to a dial, which connects at once since the cable is always
// there. Carrier shows from the dial until DTR falls (the hang-up); data
// passes only while connected, so what the far end sends before the dial
// waits in the line. No echo.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "machine/line/line.h"

namespace machine {
namespace {

constexpr long kDefaultRate = 38400;
constexpr size_t kMaxCommandLine = 255;
constexpr uint8_t kCommandEnd = '\r';

class DirectLine final : public Line {
 public:
  explicit DirectLine(std::unique_ptr<Line> cable) : cable_(std::move(cable)) {}

  size_t Read(uint8_t* buf, size_t max, int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (replies_.empty() && !online_ && timeout_ms > 0 && !interrupted_)
      cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                   [&] { return !replies_.empty() || online_ || interrupted_; });
    interrupted_ = false;
    if (!replies_.empty()) {
      const size_t n = std::min(max, replies_.size());
      replies_.copy(reinterpret_cast<char*>(buf), n);
      replies_.erase(0, n);
      return n;
    }
    if (!online_) return 0;
    lock.unlock();
    return cable_->Read(buf, max, timeout_ms);
  }

  bool Write(const uint8_t* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (online_) {
      lock.unlock();
      return cable_->Write(buf, n);
    }
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == kCommandEnd) {
        CommandLocked();
        command_.clear();
      } else if (buf[i] != '\n' && command_.size() < kMaxCommandLine) {
        command_.push_back(static_cast<char>(buf[i]));
      }
    }
    cv_.notify_all();
    return true;
  }

  void SetControl(bool dtr, bool rts) override {
    std::unique_lock<std::mutex> lock(mu_);
    const bool falling = dtr_ && !dtr;
    dtr_ = dtr;
    // Nothing to hang up while not connected: the cable is left as it is.
    if (falling && !online_) return;
    if (falling) online_ = false;
    lock.unlock();
    cable_->SetControl(dtr, rts);
  }

  ModemStatus Status() override {
    ModemStatus s = cable_->Status();
    std::lock_guard<std::mutex> lock(mu_);
    s.dcd = s.dcd && online_;
    s.ri = false;
    return s;
  }

  void SetFormat(long bps, uint8_t lcr) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (bps > 0) rate_ = bps;
    }
    cable_->SetFormat(bps, lcr);
  }

  int HandOverFd() override {
    std::lock_guard<std::mutex> lock(mu_);
    return online_ ? cable_->HandOverFd() : -1;
  }
  bool Threaded() const override { return cable_->Threaded(); }
  void InterruptRead() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
    cable_->InterruptRead();
  }
  bool StatusNeedsPolling() override { return cable_->StatusNeedsPolling(); }
  int WaitFd() override {
    std::lock_guard<std::mutex> lock(mu_);
    return online_ && replies_.empty() ? cable_->WaitFd() : -1;
  }
  std::string Describe() const override { return cable_->Describe() + ",modem=none"; }

 private:
  // One command line: "AT" and its commands; a D among them dials.
  void CommandLocked() {
    std::string line;
    for (char c : command_)
      if (c != ' ') line.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (line.empty()) return;
    if (line == "A/") line = "AT";  // repeats the last command: only an OK is due here
    if (line.compare(0, 2, "AT") != 0) {
      replies_ += "\r\nERROR\r\n";
      return;
    }
    for (size_t i = 2; i < line.size(); ++i) {
      if (line[i] == '&') {
        ++i;  // &C, &D, &F, &W: the letter after & is no command of its own
        continue;
      }
      if (line[i] == 'D') {
        online_ = true;
        replies_ += "\r\nCONNECT " + std::to_string(rate_) + "\r\n";
        return;
      }
    }
    replies_ += "\r\nOK\r\n";
  }

  std::unique_ptr<Line> cable_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string command_;  // the command line being typed
  std::string replies_;  // what the stand-in modem says, not yet read
  bool online_ = false;
  bool interrupted_ = false;  // a Read() waiting for a reply is to return
  bool dtr_ = false;
  long rate_ = kDefaultRate;
};

}  // namespace

std::unique_ptr<Line> MakeDirectLine(std::unique_ptr<Line> cable) {
  return std::make_unique<DirectLine>(std::move(cable));
}

}  // namespace machine
