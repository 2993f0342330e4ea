// PALVO.CNF as the tests and benchmarks write it: the settings lines, the
// node's own address, then one line per known node.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct CnfNode {
  std::string address;
  std::string phone;
  std::string password;
};

struct CnfSettings {
  int port = 1;
  long speed = 38400;
  std::string modem_init = "ATZ";
  std::string dial_prefix = "ATDT";
  std::string mail_drive = "C:";
  std::string own;  // the node's own address
  std::vector<CnfNode> nodes;
};

// A node line by its columns: address 1-7, phone 11-24, password from 28.
std::string CnfNodeLine(const CnfNode& node);

// The whole file, every line ended with CR LF.
std::string PalvoCnf(const CnfSettings& settings);

}  // namespace testkit
