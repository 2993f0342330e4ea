// palvo-status: what a node's home holds and how its last calls went, for a
// person or (--json) for scripts; --prune-retired removes old retired copies.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "status/home.h"
#include "status/prune.h"
#include "status/report.h"
#include "version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// 86400, in 64 bits so that the product with the days is too: 100000 days are 8640000000 seconds,
// more than 32 bits hold.
constexpr int64_t kSecondsPerDay = 24 * 3600;
// Far beyond the age of any copy, and DAYS in seconds stays in range.
constexpr long kMostDays = 100000;

const char kHelp[] =
    "usage: palvo-status [--json]\n"
    "       palvo-status --prune-retired DAYS [--dry-run]\n"
    "       palvo-status --help | --version\n"
    "\n"
    "Shows, for each node of the home, the mail packets and request lists\n"
    "waiting in MAILOUT, the retired copies, the last call in PALVO.LOG, the\n"
    "busy mark and who holds it, and the partial files kept in MAILWORK for\n"
    "resuming. --json writes the same as one JSON object (see palvo-status(1)).\n"
    "--prune-retired removes the generation 2 copies of the configured nodes\n"
    "that became generation 2 DAYS days ago or more, each node's while its\n"
    "busy mark is held; a node in a session is left for the next run.\n"
    "\n"
    "The home is found as palvo finds it: KVPATH (a DOS path such as\n"
    "C:\\MAILER) and PALVO_DRIVE_<L> (the Linux directory of drive L:).\n"
    "Exit codes: 0 done, 1 the home cannot be read or a copy cannot be\n"
    "removed, 2 bad command line.\n";

// `days` counts only when `prune` is set.
struct Options {
  bool json = false;
  bool prune = false;
  bool dry_run = false;
  long days = 0;
};

// The whole text must be a number from 0 to kMostDays: an empty text, "30x" and "-1" are refused,
// and so is a number too big for long, since strtol then returns the largest long. `*days` is left
// alone on failure. 0 is allowed and puts the cutoff at the present moment.
bool ParseDays(const char* text, long* days) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > kMostDays) return false;
  *days = value;
  return true;
}

// Returns the exit code, so that main can report and leave in one statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "palvo-status: %s\n(palvo-status --help tells how to call it)\n", problem.c_str());
  return kExitUsage;
}

// Needs LoadHome to have run, because PruneRetired takes the configured nodes from the session
// state it fills. What was removed goes to stdout and the problems to stderr, so a partly failed
// run still lists what it did.
int Prune(const Options& o, int64_t now) {
  const std::string mailout = machine::dos::Resolve(MailOutDir()).host;
  const status::PruneResult result = status::PruneRetired(mailout, now, o.days * kSecondsPerDay, o.dry_run);
  for (const std::string& name : result.removed)
    std::printf("%s %s\n", o.dry_run ? "would remove" : "removed", name.c_str());
  for (const std::string& node : result.busy_nodes)
    std::printf("left alone: %s is in a session (its busy mark is held)\n", node.c_str());
  for (const std::string& problem : result.problems) std::fprintf(stderr, "palvo-status: %s\n", problem.c_str());
  std::printf("%zu retired cop%s %s\n", result.removed.size(), result.removed.size() == 1 ? "y" : "ies",
              o.dry_run ? "would be removed" : "removed");
  // A busy node is no failure; only entries in `problems` change the exit code.
  return result.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Answered as soon as it is met, before any home is read; a bad argument further on is not
    // looked at.
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("%s\n", VersionLine("palvo-status").c_str());
      return kExitOk;
    }
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--dry-run") {
      o.dry_run = true;
    } else if (arg == "--prune-retired") {
      // The bound is tested before the next argument is read; the ++i below then keeps the number
      // from being taken as an option of its own.
      if (i + 1 >= argc || !ParseDays(argv[i + 1], &o.days)) return Usage("--prune-retired takes a number of days");
      o.prune = true;
      ++i;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  // Tested after the loop, so the two options may come in either order.
  if (o.dry_run && !o.prune) return Usage("--dry-run goes with --prune-retired");

  std::string problem, refusal;
  if (!status::LoadHome(&problem, &refusal)) {
    std::fprintf(stderr, "palvo-status: %s\n", problem.c_str());
    return kExitFailed;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (o.prune) return Prune(o, now);
  status::HomeStatus home = status::ReadHome(now);
  // Put first, ahead of the problems ReadHome found. A refused PALVO.CNF does not stop the report
  // or change the exit code.
  if (!refusal.empty()) home.problems.insert(home.problems.begin(), "palvo refuses this PALVO.CNF: " + refusal);
  std::fputs((o.json ? status::JsonReport(home) : status::TextReport(home)).c_str(), stdout);
  return kExitOk;
}
