// HSLINK_TRACE=1 writes what the window does to standard error.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace hslink {

inline bool Tracing() {
  static const bool on = getenv("HSLINK_TRACE") != nullptr;
  return on;
}

}  // namespace hslink

#define TRACE(...)                                         \
  do {                                                     \
    if (::hslink::Tracing()) fprintf(stderr, __VA_ARGS__); \
  } while (0)
