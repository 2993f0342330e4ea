// The 8259 pair: the mask, in-service and read-select state of each chip,
// the end-of-interrupt commands, and acceptance by fixed priority.
#include "machine/pc/pic.h"

#include <mutex>

namespace machine {
namespace pc {
namespace {

constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterData = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveData = 0xA1;
constexpr int kCascadeIrq = 2;  // the slave's requests reach the master here
constexpr int kIrqsPerChip = 8;
constexpr uint8_t kMasterVectorBase = 0x08;
constexpr uint8_t kSlaveVectorBase = 0x70;

// Command-port bytes: ICW1 has bit 4 set; OCW3 has bits 4..3 at 01b and
// bits 1..0 choosing the register reads see; OCW2 carries the EOI kind in
// bits 7..5 and, for a specific EOI, the level in bits 2..0.
constexpr uint8_t kIcw1 = 0x10;
constexpr uint8_t kOcw3Mask = 0x18;
constexpr uint8_t kOcw3 = 0x08;
constexpr uint8_t kOcw3ReadMask = 0x03;
constexpr uint8_t kOcw3ReadIsr = 0x03;
constexpr uint8_t kOcw3ReadIrr = 0x02;
constexpr uint8_t kOcw2KindMask = 0xE0;
constexpr uint8_t kOcw2NonSpecificEoi = 0x20;
constexpr uint8_t kOcw2SpecificEoi = 0x60;
constexpr uint8_t kOcw2LevelMask = 0x07;

struct Pic {
  uint8_t imr;
  uint8_t isr;
  bool read_isr;  // OCW3 chose ISR (else IRR) for reads of the command port
};
constexpr Pic kMasterPowerOn{0xB8, 0, false};
constexpr Pic kSlavePowerOn{0xBD, 0, false};

std::mutex g_pic_mu;
Pic g_pic[2] = {kMasterPowerOn, kSlavePowerOn};

Pic& ChipAt(uint16_t port) { return g_pic[port >= kSlaveCommand ? 1 : 0]; }

void Command(Pic& p, uint8_t value) {
  if (value & kIcw1) return;  // the controllers stay as the BIOS set them up
  if ((value & kOcw3Mask) == kOcw3) {
    if ((value & kOcw3ReadMask) == kOcw3ReadIsr) p.read_isr = true;
    if ((value & kOcw3ReadMask) == kOcw3ReadIrr) p.read_isr = false;
    return;
  }
  if ((value & kOcw2KindMask) == kOcw2NonSpecificEoi) {
    // The highest priority in service ends.
    for (int bit = 0; bit < kIrqsPerChip; ++bit) {
      if (p.isr & (1 << bit)) {
        p.isr &= static_cast<uint8_t>(~(1 << bit));
        break;
      }
    }
  } else if ((value & kOcw2KindMask) == kOcw2SpecificEoi) {
    p.isr &= static_cast<uint8_t>(~(1 << (value & kOcw2LevelMask)));
  }
}

}  // namespace

bool IsPicPort(uint16_t port) {
  return port == kMasterCommand || port == kMasterData || port == kSlaveCommand || port == kSlaveData;
}

uint8_t PicRead(uint16_t port, uint16_t raised) {
  uint8_t irr;
  if (port >= kSlaveCommand) {
    irr = static_cast<uint8_t>(raised >> kIrqsPerChip);
  } else {
    irr = static_cast<uint8_t>(raised & 0xFF);
    if (raised >> kIrqsPerChip) irr |= static_cast<uint8_t>(1 << kCascadeIrq);
  }
  std::lock_guard<std::mutex> lock(g_pic_mu);
  const Pic& p = ChipAt(port);
  return (port & 1) ? p.imr : (p.read_isr ? p.isr : irr);
}

void PicWrite(uint16_t port, uint8_t value) {
  std::lock_guard<std::mutex> lock(g_pic_mu);
  Pic& p = ChipAt(port);
  if (port & 1) {
    p.imr = value;
  } else {
    Command(p, value);
  }
}

bool PicAccept(int irq) {
  std::lock_guard<std::mutex> lock(g_pic_mu);
  Pic& m = g_pic[0];
  Pic& s = g_pic[1];
  int on_master = irq < kIrqsPerChip ? irq : kCascadeIrq;
  if (m.imr & (1 << on_master)) return false;
  if (m.isr & ((2 << on_master) - 1)) return false;  // same or higher priority in service
  if (irq >= kIrqsPerChip) {
    int bit = irq - kIrqsPerChip;
    if (s.imr & (1 << bit)) return false;
    if (s.isr & ((2 << bit) - 1)) return false;
    s.isr |= static_cast<uint8_t>(1 << bit);
  }
  m.isr |= static_cast<uint8_t>(1 << on_master);
  return true;
}

uint8_t PicVector(int irq) {
  return static_cast<uint8_t>(irq < kIrqsPerChip ? kMasterVectorBase + irq
                                                 : kSlaveVectorBase + irq - kIrqsPerChip);
}

void PicReset() {
  std::lock_guard<std::mutex> lock(g_pic_mu);
  g_pic[0] = kMasterPowerOn;
  g_pic[1] = kSlavePowerOn;
}

}  // namespace pc
}  // namespace machine
