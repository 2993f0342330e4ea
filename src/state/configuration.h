// PALVO.CNF: the settings and the node table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Exit code of a run that refuses its PALVO.CNF.
constexpr int ExitBadConfiguration = 10;
// Exit code of a run whose machine settings (PALVO_COM<n>, KVPATH) cannot be used.
constexpr int ExitBadMachineSetting = 11;

// The form of a node address: nnn/nnn, digits.
bool IsNodeAddress(std::string_view text);

// What the checks need of PALVO.CNF beyond State: the values of lines 1 and
// 2 before they are cut to size, and where the node lines ran over.
struct ConfigurationRead {
  int32_t port_value = 0;
  int32_t speed_value = 0;
  int node_lines_refused_at = 0;  // the line number of the 101st node line, 0 if none
};

// Reads HomeDir\PALVO.CNF into State; a missing file stops with the
// input/output check.
ConfigurationRead ReadConfiguration();
// Fills one NodeTable entry from a node line by its fixed columns.
void ParseNodeLine(const std::string& line, struct NodeEntry& entry);
// Empty when the configuration can be used, else the reason naming PALVO.CNF and the line.
std::string CheckConfiguration(const ConfigurationRead& read);
