// The command line: hslink -p<n> [@<list>] -u<dir> -s<size> -o -lf<log>
#pragma once

#include <string>
#include <vector>

#include "hslink/room.h"

namespace hslink {

struct Options {
  int port = 0;                    // -p<n>: the line is PALVO_COM<n>
  std::vector<std::string> lists;  // @<list>: DOS paths of send lists
  std::string recv_dir = "C:\\";   // -u<dir>: DOS path of the receive directory
  unsigned block = 4096;           // -s<size>: data block on a slow line, kMinBlock..kMaxBlock (wire.h)
  bool variants = false;           // -o: a taken name gets a free variant name
  std::string log;                 // -lf<log>: DOS path of the transfer log
  double idle_limit = 60;          // HSLINK_IDLE_LIMIT
  double start_limit = 30;         // HSLINK_START_LIMIT
  double line_speed = 0;           // HSLINK_LINE_SPEED: the line's bit/s, 0: not given
  RoomLimits room;                 // HSLINK_MIN_FREE, HSLINK_PARTIALS_PEER, HSLINK_PARTIALS_ALL
};

// False with `error` set for an unknown or malformed option. `opts->log` is
// filled in even then when a log was named, so that a log can still be written.
bool ParseOptions(const std::vector<std::string>& args, Options* opts, std::string* error);

// Reads the limits from HSLINK_IDLE_LIMIT and HSLINK_START_LIMIT (seconds),
// the line's speed from HSLINK_LINE_SPEED (bit/s) and the room on the disk
// from HSLINK_MIN_FREE, HSLINK_PARTIALS_PEER and HSLINK_PARTIALS_ALL (bytes,
// or with K, M, G). A value that is not one leaves the default.
void ApplyEnvironment(Options* opts);

extern const char kUsage[];

}  // namespace hslink
