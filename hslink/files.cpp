#include "hslink/files.h"

#include <cerrno>
#include <cstring>

#include "hslink/wire.h"

namespace hslink {

std::string ErrText(int err) {
  if (err == ENOSPC || err == EDQUOT) return "disk full";
  if (err == EFBIG) return "file too large for the disk";
  return strerror(err);
}

void AppendMsg(std::vector<uint8_t>& v, uint8_t type, const std::vector<uint8_t>& body) {
  Put put{v};
  put.U8(type);
  put.U16(static_cast<uint16_t>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
}

}  // namespace hslink
