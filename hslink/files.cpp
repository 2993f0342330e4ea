/*
 * Gives a used-up quota the same text as a full disk; strerror words unlisted errors.
 */
#include "hslink/files.h"

#include <cerrno>
#include <cstring>

namespace hslink {

std::string ErrText(int err) {
  if (err == ENOSPC || err == EDQUOT) return "disk full";
  if (err == EFBIG) return "file too large for the disk";
  return strerror(err);
}

}  // namespace hslink
