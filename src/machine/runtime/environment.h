// The environment a child program is started with: this process's own, with
// entries put in place or taken out. One rule for every program that starts
// children (palvo's transfer programs, palvo-answer's scripts) and for the
// tests that start the programs.
#pragma once

#include <string>
#include <vector>

namespace machine {

// The inherited environment with the `set` entries ("NAME=value"; "NAME="
// for an empty value) in place of those of the same name, and the `unset`
// names left out. The set entries come last, in their order.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& set,
                                           const std::vector<std::string>& unset = {});

// The entries as execve and posix_spawn take them, ending in a null pointer;
// valid while `env` is unchanged.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& env);

}  // namespace machine
