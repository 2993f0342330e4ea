// PALVO.CNF: the settings and the node table.
#pragma once

#include <string>

// Exit code of a run that refuses its PALVO.CNF.
constexpr int ExitBadConfiguration = 10;
// Exit code of a run whose machine settings (PALVO_COM<n>, KVPATH) cannot be used.
constexpr int ExitBadMachineSetting = 11;

// Reads HomeDir\PALVO.CNF into State; a missing file stops with the
// input/output check.
void ReadConfiguration();
// Fills one NodeTable entry from a node line by its fixed columns.
void ParseNodeLine(const std::string& line, struct NodeEntry& entry);
// Empty when the configuration can be used, else the reason naming PALVO.CNF and the line.
std::string CheckConfiguration();
