// Names of files in a receive directory that several senders share.
#pragma once

#include <string>

namespace machine::dos {

// The k-th other name for `name` (k >= 1) when `name` is taken. Mail packets
// (G0/B0 followed by a three-digit sequence) count their sequence up; other
// names end their base in "~k" (NODELIST.ZIP -> NODELI~1.ZIP).
std::string VariantName(const std::string& name, int k);

}  // namespace machine::dos
