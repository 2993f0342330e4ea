// The whole program: reads the command line, the list and the line, runs the
// transfer and writes the log. main() only adds signal handling.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hslink/engine.h"

namespace hslink {

struct RunHooks {
  int line_fd = -1;          // use this descriptor instead of PALVO_COM<n>
  std::string peer;          // who the other side is, instead of HSLINK_PEER
  FILE* console = stdout;    // progress lines; nullptr: none
  FILE* errors = stderr;     // error messages; nullptr: none
  int terminal = -1;         // 1/0: console is/is not a terminal; -1: ask isatty
  int stop_fd = -1;          // readable: stop at once (a signal came)
  bool threaded_store = true;
  // Overrides for tests (values > 0 replace the program's own).
  double idle_limit = 0, start_limit = 0, bye_limit = 0, stall_limit = 0;
  uint32_t window = 0;
  FreeSpaceFn free_space;          // the receive disk's free space, instead of the disk's own
  Engine::Stats* stats = nullptr;  // filled in at the end
};

// Exit codes: 0 every file went through, 1 some file did not or the line was
// lost, 2 the command line, the list, the log, the directory or the line was unusable.
int Run(const std::vector<std::string>& args, const RunHooks& hooks = {});

}  // namespace hslink
