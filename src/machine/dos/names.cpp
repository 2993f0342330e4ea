/*
 * Computes an alternative file name from the name and k alone; no directory is looked at, so
 * whether the result is free is left to the caller.
 */
#include "machine/dos/names.h"

#include <cctype>

namespace machine::dos {

std::string VariantName(const std::string& name, int k) {
  const size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const bool packet = base.size() == 8 && (base.compare(0, 2, "G0") == 0 || base.compare(0, 2, "B0") == 0) &&
                      std::isdigit(static_cast<unsigned char>(base[2])) &&
                      std::isdigit(static_cast<unsigned char>(base[3])) &&
                      std::isdigit(static_cast<unsigned char>(base[4]));
  // From k = 1000 on the sequence would repeat, so such packets take the "~k" form.
  if (packet && k < 1000) {
    // Wraps past 999: G0998077 with k = 5 gives G0003077.
    const int seq = ((base[2] - '0') * 100 + (base[3] - '0') * 10 + (base[4] - '0') + k) % 1000;
    base[2] = static_cast<char>('0' + seq / 100);
    base[3] = static_cast<char>('0' + seq / 10 % 10);
    base[4] = static_cast<char>('0' + seq % 10);
    return base + ext;
  }
  const std::string tail = "~" + std::to_string(k);
  // Shortens the base only as needed to fit eight characters: NODELIST with k = 10 becomes
  // NODEL~10.
  if (base.size() + tail.size() > 8) base.resize(8 > tail.size() ? 8 - tail.size() : 0);
  return base + tail + ext;
}

}  // namespace machine::dos
