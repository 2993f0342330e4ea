/*
 * Filters the process's own entries by name, appends the replacements, and lends the resulting
 * strings out as a pointer array without copying them.
 */
#include "machine/runtime/environment.h"

extern char** environ;

namespace machine {

namespace {

// Without a '=' the search gives npos, and the whole entry is the name.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = NameOf(entry);
    bool dropped = false;
    for (const auto& x : set) dropped |= NameOf(x) == name;
    for (const auto& u : unset) dropped |= u == name;
    if (!dropped) env.push_back(entry);
  }
  // Entries of `set` are not compared with one another, so two of one name both go in.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

std::vector<char*> EnvironmentPointers(std::vector<std::string>& env) {
  std::vector<char*> pointers;
  for (auto& e : env) pointers.push_back(e.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace machine
