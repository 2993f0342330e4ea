// The two 8259 interrupt controllers of the AT: the master at 20h/21h, the
// slave at A0h/A1h cascaded on the master's IRQ 2. The chips as the BIOS left
// them: fixed priorities, level-sensitive, vectors 08h and 70h.
#pragma once

#include <cstdint>

namespace machine {
namespace pc {

bool IsPicPort(uint16_t port);
// A read of a controller's port. `raised` has bit n set while IRQ n is up
// (what the controllers' request registers show).
uint8_t PicRead(uint16_t port, uint16_t raised);
void PicWrite(uint16_t port, uint8_t value);

// Accepts IRQ `irq` when it is unmasked and nothing of the same or higher
// priority is in service; sets its in-service bits.
bool PicAccept(int irq);
uint8_t PicVector(int irq);

// Power-on masks (21h B8h, A1h BDh: IRQ 3 and 4 masked), nothing in service.
void PicReset();

}  // namespace pc
}  // namespace machine
