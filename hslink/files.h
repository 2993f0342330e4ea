// What the file layer of a transfer shares: the files going out as the list
// names them, the report of what became of each file, the progress of the
// file in motion, and how the file layer's two halves queue their messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hslink {

// One file going out, as the list names it.
struct SendItem {
  std::string log_path;   // the DOS path as it stood in the list
  std::string host_path;  // its Linux path, empty when it was not found
  std::string name;       // the name the other side is told
};

// What became of one file: one line of the log.
struct FileReport {
  char status = 0;         // h H e l E L
  bool outgoing = false;
  std::string log_path;    // sent files: as in the list; received: filled in by the caller
  std::string name;        // received files: the final (or intended) name
  std::string sent_name;   // received files: the name the sender gave
  uint64_t size = 0;       // announced size
  uint64_t moved = 0;      // bytes that crossed the line
  double seconds = 0;
  std::string reason;      // empty for success; a note for some successes
};

// A file in motion, for the progress display.
struct Motion {
  static Motion Begun(const std::string& name, uint64_t size, double started) {
    Motion m;
    m.active = true;
    m.name = name;
    m.size = size;
    m.started = started;
    return m;
  }
  bool active = false;
  std::string name;
  uint64_t size = 0;
  uint64_t done = 0;        // bytes of it acknowledged (sending) or stored (receiving)
  uint64_t total_done = 0;  // file bytes so far this way, all files together
  double started = 0;
};

using ReportFn = std::function<void(const FileReport&)>;
using StartFn = std::function<void(bool outgoing, const Motion&)>;
// Queues one message of the file layer for the other side.
using SendMsgFn = std::function<void(uint8_t type, const std::vector<uint8_t>& body)>;

// An errno as the log says it.
std::string ErrText(int err);

}  // namespace hslink
