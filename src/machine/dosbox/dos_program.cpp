// Telling a DOS program from a Linux one, and finding DOSBox.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "machine/dos/dos.h"
#include "machine/dosbox/dosbox.h"
#include "machine/runtime/runtime.h"

namespace machine::dosbox {

namespace {

// Compares without regard to case, so "prog.com" matches ".COM". The length test comes first, or a
// name shorter than `ext` would put the pointer before its start.
bool EndsWith(const std::string& name, const char* ext) {
  const size_t n = std::strlen(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// A positive number of seconds from `name`; true when it is unset or good.
bool ReadSeconds(const char* name, double* value, std::string* problem) {
  const std::string text = GetEnv(name);
  // Set but empty counts as unset: `*value` keeps what the caller put there.
  if (text.empty()) return true;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "30s" leaves `end` at the "s" and is
  // refused; "inf" and "nan" parse whole and need the isfinite test.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0) {
    *problem = std::string(name) + "=" + text + ": not a number of seconds above 0";
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

bool IsDosProgram(const std::string& host_path) {
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[4] = {};
  const ssize_t got = read(fd, head, sizeof head);
  close(fd);
  // The signature alone decides, in either byte order and whatever the file's name.
  if (got >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) return true;
  const bool elf = got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  const bool script = got >= 2 && head[0] == '#' && head[1] == '!';
  // A .COM file has no header at all.
  const size_t slash = host_path.find_last_of('/');
  const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  // The name decides only here, so an empty file named X.COM still counts as a DOS program.
  return !elf && !script && (EndsWith(name, ".COM") || EndsWith(name, ".EXE"));
}

std::string FindDosbox(std::string* problem) {
  const std::string given = GetEnv("PALVO_DOSBOX");
  if (!given.empty()) {
    // A bad PALVO_DOSBOX is an error; PATH is not tried in its place.
    if (IsExecutable(given)) return given;
    *problem = "PALVO_DOSBOX=" + given + " is not an executable file (" +
               (access(given.c_str(), F_OK) == 0 ? std::strerror(EACCES) : std::strerror(ENOENT)) + ")";
    return {};
  }
  for (const std::string& dir : SplitSearchPath(GetEnv("PATH"))) {
    std::string found = FindProgram(dir, {"dosbox"});
    if (!found.empty()) return found;
  }
  *problem = "DOSBox is not installed: no dosbox along PATH (Debian's package dosbox; PALVO_DOSBOX names another)";
  return {};
}

std::vector<char> SpareDrives() {
  std::vector<char> spare;
  for (char letter = 'Y'; letter >= 'A'; --letter)
    if (dos::DriveRoot(letter).empty()) spare.push_back(letter);
  return spare;
}

bool LimitsFromEnvironment(RelayLimits* limits, std::string* problem) {
  // Stops at the first bad value, so `limits->stall` may already be changed when the end limit is
  // refused.
  return ReadSeconds("PALVO_DOS_STALL_LIMIT", &limits->stall, problem) &&
         ReadSeconds("PALVO_DOS_END_LIMIT", &limits->end, problem);
}

}  // namespace machine::dosbox
