/*
 * Builds the configuration text from plain structs, with the settings in a fixed order ahead of
 * the nodes.
 */
#include "palvo_cnf.h"

namespace testkit {

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr size_t kPhoneColumn = 10;     // zero-based: column 11
constexpr size_t kPasswordColumn = 27;  // zero-based: column 28

}  // namespace

std::string CnfNodeLine(const CnfNode& node) {
  std::string line = node.address;
  // Pads or cuts the address to ten characters: "123/077" gets three blanks. The phone likewise
  // ends up with exactly 17.
  line.resize(kPhoneColumn, ' ');
  line += node.phone;
  line.resize(kPasswordColumn, ' ');
  return line + node.password + kLineEnd;
}

std::string PalvoCnf(const CnfSettings& s) {
  std::string text;
  for (const std::string& line : {std::to_string(s.port), std::to_string(s.speed), s.modem_init, s.dial_prefix,
                                  s.mail_drive, s.own})
    text += line + kLineEnd;
  for (const CnfNode& node : s.nodes) text += CnfNodeLine(node);
  return text;
}

}  // namespace testkit
