// How a session ends once both ID packets are accepted: the transfer and
// the hang-up after it, or the hang-up alone.
#pragma once

#include <string_view>

// The transfer (RunTransfer), the hang-up, then the transfer log processed.
// Never returns.
[[noreturn]] void TransferThenHangUp(std::string_view opening_line);

// After both ID packets are accepted: the transfer when either side has
// something to send, else "Both ends have no mail to deliver." and a hang-up.
// Each side decides alone with this one rule. Never returns.
[[noreturn]] void TransferOrHangUp(std::string_view opening_line);
