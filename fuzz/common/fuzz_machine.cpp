/*
 * Gives each fuzz input a fresh simulated machine on one drive that the whole process reuses. A
 * target calls BeginRun, puts files or a scripted line in place, runs the code under test through
 * RunToExit, checks what it left behind, then calls EndRun. The drive is made on first use, and
 * its directory is emptied at the start of a run, not at the end, so files can still be inspected
 * after EndRun.
 */
#include "fuzz_machine.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "host_files.h"
#include "machine/screen/screen.h"
#include "machine_setup.h"
#include "state/session_state.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

// Removed when the process ends normally.
std::unique_ptr<testkit::TempDir> g_drive;
// True from the end of BeginRun until EndRun, so a second EndRun, or the one inside the first
// BeginRun, prints nothing.
bool g_run_active = false;

// Drives of fuzzer processes that are gone: a crash ends the process before
// it can remove its own.
void RemoveStaleDrives(const std::string& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    int pid = 0;
    if (std::sscanf(name.c_str(), "palvo-fuzz-%d-", &pid) != 1 || pid <= 0) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH counts as
    // gone: EPERM means a live process of another user, whose drive must stay.
    if (kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

// Memory-backed when the machine has it: the transfer program's receive store
// syncs every file it finishes. Named after the process, so that a later
// run can tell a crashed one's drive.
std::unique_ptr<testkit::TempDir> MakeDrive() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    if (access(base, W_OK) != 0) continue;
    RemoveStaleDrives(base);
    auto drive = std::make_unique<testkit::TempDir>("fuzz-" + std::to_string(getpid()), base);
    if (drive->ok()) return drive;
  }
  std::fprintf(stderr, "fuzz: cannot make a temporary drive\n");
  std::abort();
}

}  // namespace

std::vector<std::string_view> SplitParts(std::string_view input, size_t max_parts) {
  std::vector<std::string_view> parts;
  // The last slot is kept for the remainder: with max_parts 3, three markers in a, b, c, d give a,
  // b and "c, marker, d". There is at least one part, possibly empty, and the parts point into the
  // caller's buffer.
  while (parts.size() + 1 < max_parts) {
    size_t at = input.find(kPartMarker);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartMarker.size());
  }
  parts.push_back(input);
  return parts;
}

std::string_view Capped(const uint8_t* data, size_t size, size_t max) {
  return std::string_view(reinterpret_cast<const char*>(data), std::min(size, max));
}

const std::string& DriveRoot() {
  if (!g_drive) {
    g_drive = MakeDrive();
    setenv("PALVO_DRIVE_C", g_drive->path().c_str(), 1);
  }
  return g_drive->path();
}

std::string HostPath(std::string_view rel) { return DriveRoot() + "/" + std::string(rel); }

void WriteHostFile(std::string_view rel, std::string_view content) { testkit::WriteWholeFile(HostPath(rel), content); }

std::string ReadWholeFile(std::string_view rel) { return testkit::ReadWholeFile(HostPath(rel)); }

std::vector<std::string> ListHostDir(std::string_view rel) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list. The iteration order is unspecified,
  // hence the sort.
  for (const auto& entry : fs::directory_iterator(HostPath(rel), ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

machine::FakeClock& Clock() {
  static machine::FakeClock clock;
  return clock;
}

void BeginRun() {
  const std::string& root = DriveRoot();
  // Must come before the drive is emptied: if the previous run was left open, EndRun may still
  // print its PALVO.LOG from there.
  EndRun();
  Clock().Set({1993, 6, 15, 14, 3, 7, 0});
  testkit::PowerOn(&Clock());

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  testkit::MakeMailDirs(root);
  testkit::UseDriveC(root);
  if (State.LogFile.Rewrite(HomeFile("PALVO.LOG")) != 0) {
    std::fprintf(stderr, "fuzz: cannot open PALVO.LOG on %s\n", root.c_str());
    std::abort();
  }
  // Has to agree with the date set on the clock above.
  State.TodayText = "06-15-93";
  g_run_active = true;
}

int RunToExit(const std::function<void()>& body) {
  try {
    body();
  } catch (const machine::ProgramExit& e) {
    return e.code;
  }
  return -1;
}

machine::ScriptLine* AttachScriptLine() { return testkit::AttachScriptLine(1); }

void EndRun() {
  // PALVO_FUZZ_SHOW=1: what a run wrote, for looking at single inputs.
  if (g_run_active && std::getenv("PALVO_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "---- console\n%s---- PALVO.LOG\n%s----\n", ConsoleText().c_str(), LogText().c_str());
  }
  testkit::PowerOff();
  g_run_active = false;
}

std::string ConsoleText() { return machine::screen::Captured(); }

std::string LogText() { return ReadWholeFile("MAILER/PALVO.LOG"); }

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz: expectation failed at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  // Abort skips destructors, so this process's drive stays behind until a later process clears it
  // in RemoveStaleDrives.
  std::abort();
}

}  // namespace fuzz
