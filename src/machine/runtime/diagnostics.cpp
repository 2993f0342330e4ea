#include "machine/runtime/diagnostics.h"

#include <errno.h>

#include <cstdio>
#include <string>

namespace machine::diagnostics {
namespace {

// Constant-initialised, so a registration made while other files are still
// being initialised at start-up finds it ready.
constinit Sink g_sink{};

void WriteLine(std::FILE* stream, const std::string& line) {
  // Console lines held in stdout's buffer go first, so that the two streams
  // keep their order where they are read together.
  if (stream != stdout) std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Register(Sink sink) { g_sink = sink; }

void ConsoleLine(std::string_view text) {
  if (g_sink.console_line != nullptr) return g_sink.console_line(text);
  WriteLine(stdout, std::string(text) + "\n");
}

void Notice(std::string_view text) {
  if (g_sink.notice != nullptr) return g_sink.notice(text);
  WriteLine(stderr, std::string(program_invocation_short_name) + ": " + std::string(text) + "\n");
}

}  // namespace machine::diagnostics
