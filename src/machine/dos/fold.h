// How DOS compares file names: it folds only the ASCII letters; bytes of 128
// and above stand as they are, since their case depends on a code page.
// Used by the DOS services and by the transfer program's receive directory.
#pragma once

#include <string>
#include <string_view>

namespace machine::dos {

// A name as DOS folds it.
std::string UpperName(std::string_view s);

}  // namespace machine::dos
