// The command line beyond what the DOS program read of it: what is refused,
// and what gets a word on standard error.
#pragma once

#include <string>
#include <string_view>

// Exit code of a run whose command line cannot be used (more than one argument).
constexpr int ExitBadCommandLine = 12;

// Empty when the command line holds at most one argument, else the reason,
// naming what was given.
std::string CommandLineProblem(int argc, char** argv);

// Before a call: a notice on standard error when `arg` (as typed) will not
// call the node it may have meant. Not of the form nnn/nnn and naming no
// configured node: the run ends with "Host node [...] not found in config
// file.", and the notice says the form and points at --help. Of the form but
// not configured: it names PALVO.CNF. Cut to seven characters that name a
// node: it says which node is called.
void ExplainNodeArgument(std::string_view arg);
