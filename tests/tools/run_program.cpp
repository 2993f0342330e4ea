// Runs its arguments as a child program through machine::RunProgram and ends
// with the child's exit code: a parent to kill in tests of the child's fate.
#include <string>
#include <vector>

#include "machine/runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  int code = machine::RunProgram(argv[1], args, {}, {});
  return code < 0 ? 1 : code;
}
