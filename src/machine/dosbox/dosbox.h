// DOS programs run under DOSBox: a node whose neighbour still runs the DOS
// transfer program runs that program itself, headless, on the call's line.
//
// DOSBox (Debian's dosbox, 0.74) mounts the drives PALVO sees, runs the
// program through a batch file that learns its errorlevel, and emulates a
// modem on the program's COM port that dials a relay of this program's own:
// the relay carries the call's bytes both ways, and the modem's carrier (DCD)
// is up while the call is and drops when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/state_files.h"
#include "machine/dosbox/relay.h"
#include "machine/dosbox/setup.h"

namespace machine::dosbox {

// Whether the file at `host_path` is a DOS program: an MZ executable, or a
// file named .COM or .EXE that is no Linux executable (ELF, or a script
// beginning "#!"). DOS programs need no run bit.
bool IsDosProgram(const std::string& host_path);

// DOSBox itself: PALVO_DOSBOX when set (a Linux path), else "dosbox" along
// PATH. Empty when there is none, with `*problem` saying what was looked for.
std::string FindDosbox(std::string* problem);

// The letters DOSBox may use beyond PALVO's own drives, from Y: down (Z: is
// DOSBox's own drive).
std::vector<char> SpareDrives();

// The limits of a run: RelayLimits' defaults, with PALVO_DOS_STALL_LIMIT
// (stall) and PALVO_DOS_END_LIMIT (end) in seconds when set. False with
// `*problem` when one is set to anything but a number of seconds above 0.
bool LimitsFromEnvironment(RelayLimits* limits, std::string* problem);

struct DosRun {
  std::string program;        // the DOS program's Linux path
  std::string tail;           // its command tail, at most kMaxTail characters
  int com = 1;                // the COM port it uses (1-4)
  int line_fd = -1;           // the call, relayed to that port; -1: no call (no carrier)
  std::vector<Mount> extra;   // drives beyond PALVO's own
  RelayLimits limits;
};

struct DosRunResult {
  // The program ran: DOSBox dialled the relay. When false, `problem` says why
  // not, for the console and standard error.
  bool ran = false;
  std::string problem;
  int errorlevel = -1;  // as the batch file learned it; -1 when unknown
  StopReason stopped = StopReason::kNone;  // why DOSBox was stopped, if it was
  std::string dosbox_said;                 // DOSBox's last line of output when it ended early
  // For the benchmarks: seconds from DOSBox's start to the program's first
  // and last byte (-1: none) and to the run's end; the bytes carried each way.
  double first_byte = -1;
  double last_byte = -1;
  double seconds = 0;
  uint64_t to_line = 0;
  uint64_t to_program = 0;
};

// Runs the program and waits until it and DOSBox have ended. The line stays
// open and untouched by anything but the relay; nothing of DOSBox's own
// output reaches it or the terminal. Its files go into a private temporary
// directory, removed afterwards.
DosRunResult RunDosProgram(const DosRun& run);

// A DOS program's receive directory apart from MAILWORK: a directory in its
// hidden state directory for each node (".palvo-dos-<node>", mounted as a
// drive of its own, so the program's DOS path is the drive's root), so that the program, which
// writes and renames in place as DOS programs do, never meets another
// session's files, and what it keeps of a file cut off waits for that node
// alone. One run holds it at a time (flock).
class ReceiveArea {
 public:
  ReceiveArea() = default;
  ~ReceiveArea();
  ReceiveArea(const ReceiveArea&) = delete;
  ReceiveArea& operator=(const ReceiveArea&) = delete;
  // Opens (makes when missing) the area of `key` in the state directory of
  // the DOS directory `dos_dir`, and removes its files older than a week. False with `*problem`
  // when it cannot be made, or another run holds it.
  bool Open(std::string_view dos_dir, std::string_view key, std::string* problem);
  const std::string& Host() const { return host_; }
  // Moves the area's file `name` into the directory under that name or, when
  // it is taken there, the first free variant (machine::dos::VariantName),
  // never replacing a file; `before_naming` is told each name before it is
  // tried. The name it got, or empty when the area has no such file or no
  // name was free.
  std::string HandOver(std::string_view name, const std::function<void(const std::string&)>& before_naming);

 private:
  std::string dir_host_;
  std::string host_;
  int fd_ = -1;
};

// Leading part of every receive area's name in the state directory.
inline constexpr auto& kReceiveAreaPrefix = machine::dos::kReceiveAreaPrefix;
// What the program kept of a file cut off waits this long (seconds) for the
// node to send the file again; after that nobody will.
inline constexpr int64_t kReceiveAreaKeepSeconds = 7 * 24 * 3600;
// The name of the receive area of `key` (a node's address) in the state
// directory: the prefix, then the key's letters and digits with "-" for the
// rest (100/002 -> .palvo-dos-100-002).
std::string ReceiveAreaName(std::string_view key);

}  // namespace machine::dosbox
