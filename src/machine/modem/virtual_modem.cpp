// The virtual Hayes modem: a command interpreter in front of a TCP dialler.
#include <memory>
#include <string>

#include "machine/line/line.h"

namespace machine {

namespace {

class VirtualModem : public Line {
 public:
  explicit VirtualModem(std::string phonebook) : phonebook_(std::move(phonebook)) {}
  size_t Read(uint8_t*, size_t, int) override { return 0; }
  bool Write(const uint8_t*, size_t) override { return true; }
  void SetControl(bool, bool) override {}
  ModemStatus Status() override { return {false, true, true, false}; }
  std::string Describe() const override { return "modem"; }

 private:
  std::string phonebook_;
};

}  // namespace

std::unique_ptr<Line> MakeVirtualModem(const std::string& phonebook_path) {
  return std::make_unique<VirtualModem>(phonebook_path);
}

}  // namespace machine
