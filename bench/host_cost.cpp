// What a busy host pays per call, beside Debian's binkd on the same
// exchange.
//
// The exchange: N callers (100, the most a PALVO.CNF knows, unless
// PALVO_BENCH_CALLERS says fewer)
// call one host at once over loopback. Each caller sends the host two
// packets (2,000 and 20,000 bytes) and receives one (8,000 bytes); the bytes
// are pseudo-random and the same for both mailers.
//   - PALVO: the host is palvo-answer with N lines running the sample
//     examples/answer.sh for each call (which runs palvo /H, which runs
//     hslink), or with PALVO_BENCH_HOST_DIRECT=1 running palvo /H itself;
//     the callers are `palvo 100/002` through the virtual modem.
//   - binkd: the host is `binkd -s` (its server, which forks a process per
//     call); the callers are `binkd -p -P 1:100/2`, each with its own
//     outbound.
// Only the host side is measured. It runs under a launcher of this program
// that is a child subreaper, so every process of the host's tree is reaped
// within it, whatever ends first; the launcher's own wait4() figures are then
// the CPU time of the whole host tree. The CPU per call is that over N;
// the figure is the ratio PALVO/binkd, taken pair by pair (the two run in
// turn) and its median.
//
// Memory per concurrent call: the host's tree is sampled every 20 ms while
// the calls run; at the sample with the most calls in progress (the
// listener's children) the resident memory of the tree beyond the listener
// itself, over those calls. Resident (RSS) counts every shared page in every
// process; proportional (PSS) splits shared pages among their users.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <map>
#include <memory>

#include "bench_util.h"
#include "machine_setup.h"

namespace {

using bench::Child;
using bench::Fixed;
using bench::MonoNow;
using bench::Row;
using bench::Verdict;

// PALVO.CNF holds at most 100 node lines: a host knows 100 callers.
constexpr int kDefaultCallers = 100;
constexpr int kPairs = 3;
constexpr double kGoalRatio = 2.0;
constexpr char kGoal[] = "PALVO at most 2 x binkd";
constexpr double kSamplePeriod = 0.02;
constexpr double kExchangeLimit = 180;
constexpr size_t kToHostA = 2000, kToHostB = 20000, kToCaller = 8000;
// Caller i is node 100/(kFirstNode + i); the host is 100/002.
constexpr int kFirstNode = 101;
constexpr char kPassword[] = "SESAME";
constexpr char kLaunch[] = "--launch";

int Callers() {
  const char* env = getenv("PALVO_BENCH_CALLERS");
  int n = env ? atoi(env) : kDefaultCallers;
  return n > 0 && n <= kDefaultCallers ? n : kDefaultCallers;
}

std::string Bin() { return bench::OwnDir(); }

bool HostDirect() {
  const char* env = getenv("PALVO_BENCH_HOST_DIRECT");
  return env && std::string(env) == "1";
}

// The packets of caller i: to the host, and to the caller.
std::string PacketA(int i) { return testkit::Pattern(kToHostA, 3 * static_cast<uint32_t>(i) + 1); }
std::string PacketB(int i) { return testkit::Pattern(kToHostB, 3 * static_cast<uint32_t>(i) + 2); }
std::string PacketH(int i) { return testkit::Pattern(kToCaller, 3 * static_cast<uint32_t>(i) + 3); }

// ---- The launcher -------------------------------------------------------------

pid_t launched = -1;
void PassOn(int sig) {
  if (launched > 0) kill(launched, sig);
}

// argv: --launch PROGRAM ARGS...: runs the program as the root of a tree in
// which every orphan comes to this process, passes SIGTERM on to it, and
// ends with its exit code once the whole tree has ended.
int Launch(int argc, char** argv) {
  if (argc < 3) return 125;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction sa {};
  sa.sa_handler = PassOn;
  sigaction(SIGTERM, &sa, nullptr);
  launched = fork();
  if (launched == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  if (launched < 0) return 126;
  int code = 125;
  for (;;) {
    int status = 0;
    pid_t r = wait(&status);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == launched) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return code;
}

// ---- Reading the host's tree ------------------------------------------------------

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  std::error_code ec;
  for (const auto& task : bench::fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t k;
    while (in >> k) kids.push_back(k);
  }
  return kids;
}

// Resident and proportional memory of one process in KiB (0 when gone).
void Memory(pid_t pid, long* rss, long* pss) {
  *rss = *pss = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) *rss = std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.rfind("Pss:", 0) == 0) *pss = std::strtol(line.c_str() + 4, nullptr, 10);
  }
}

struct TreeSample {
  int calls = 0;             // children of the listener
  long rss = 0, pss = 0;     // the tree below the listener, KiB
  long listener_rss = 0, listener_pss = 0;
};

// The tree below the launcher: the listener (its one child) and everything
// below that.
TreeSample SampleTree(pid_t launcher) {
  TreeSample s;
  std::vector<pid_t> top = ChildrenOf(launcher);
  if (top.empty()) return s;
  const pid_t listener = top[0];
  Memory(listener, &s.listener_rss, &s.listener_pss);
  std::vector<pid_t> todo = ChildrenOf(listener);
  s.calls = static_cast<int>(todo.size());
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    long rss, pss;
    Memory(p, &rss, &pss);
    s.rss += rss;
    s.pss += pss;
    for (pid_t k : ChildrenOf(p)) todo.push_back(k);
  }
  return s;
}

// The sample that tells the memory per call: most calls in progress, then
// the most memory.
struct PeakTracker {
  TreeSample best;
  void Add(const TreeSample& s) {
    if (s.calls > best.calls || (s.calls == best.calls && s.rss > best.rss)) best = s;
  }
};

struct ExchangeResult {
  double cpu_per_call = 0;  // seconds
  TreeSample peak;
  double wall = 0;
};

// Samples the host's tree until the launcher ends or `until` (MonoNow())
// passes, reading its output meanwhile; `stop_when` is asked at each sample
// and, when true, the host is sent SIGTERM once.
template <typename Done>
void Watch(Child& host, PeakTracker* peak, double until, Done stop_when) {
  bool told = false;
  while (host.running() && MonoNow() < until) {
    peak->Add(SampleTree(host.pid()));
    if (!told && stop_when()) {
      host.Signal(SIGTERM);
      told = true;
    }
    if (host.WaitUntil(MonoNow() + kSamplePeriod)) break;
  }
}

bench::ChildOptions Env(const std::string& cwd, std::vector<std::string> env) {
  bench::ChildOptions o;
  o.env = std::move(env);
  o.env.push_back("PATH=" + Bin() + ":/usr/bin:/bin");
  o.unset = {"PALVO_COM1", "PALVO_COM2", "PALVO_COM3", "PALVO_COM4", "KVPATH"};
  o.cwd = cwd;
  return o;
}

std::string Node(int i) { return std::to_string(kFirstNode + i); }

// Counts how many of the files in `dir` hold exactly `want`.
bool HoldsEach(const std::string& dir, const std::vector<std::string>& want, std::string* error) {
  std::map<std::string, int> left;
  for (const auto& w : want) ++left[w];
  std::error_code ec;
  for (const auto& e : bench::fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) {
      auto it = left.find(testkit::ReadWholeFile(e.path().string()));
      if (it != left.end() && --it->second == 0) left.erase(it);
    }
  if (left.empty()) return true;
  *error = std::to_string(left.size()) + " packet(s) missing in " + dir;
  return false;
}

// ---- PALVO's exchange ---------------------------------------------------------------

// The trees of every exchange are kept until the benchmark ends: on a file
// system without a journal (this machine's ext4) the inodes freed in the last
// half minute are stepped over, one by one, by every file made after, so an
// exchange would pay for the tree removed just before it.
using Trees = std::vector<std::unique_ptr<bench::TempDir>>;

// Each exchange runs two rounds of the same calls on the same host: the
// first is every line's first call (a fresh host: the lines' directories
// and their files are made), the second one of a host that has taken calls
// before, as a host that has run for a while does every day. Each round has
// a host of its own (a listener started anew), so its CPU is its own.
enum Round { kFirstCalls = 0, kLaterCalls = 1, kRounds = 2 };

struct Exchange {
  ExchangeResult round[kRounds];
};

// Puts the round's packets in place: each caller's two to the host, the
// host's one to each caller, the inbound directories emptied (the mail the
// round before brought was checked, and a host's mail processor takes it).
void StagePalvo(const std::string& root, const std::string& host, int n) {
  bench::fs::remove_all(host + "/MAILIN");
  bench::fs::create_directories(host + "/MAILIN");
  for (int i = 0; i < n; ++i) {
    const std::string c = root + "/c" + Node(i);
    bench::fs::remove_all(c + "/MAILIN");
    bench::fs::create_directories(c + "/MAILIN");
    testkit::WriteWholeFile(c + "/MAILOUT/G0001002.100", PacketA(i));
    testkit::WriteWholeFile(c + "/MAILOUT/G0002002.100", PacketB(i));
    testkit::WriteWholeFile(host + "/MAILOUT/G0001" + Node(i) + ".100", PacketH(i));
  }
}

bool PalvoRound(const bench::TempDir& root, int n, ExchangeResult* r, std::string* error) {
  const std::string host = root / "host";
  // The script, or with PALVO_BENCH_HOST_DIRECT=1 palvo itself (--script
  // palvo -- /H): one program fewer a call.
  std::vector<std::string> host_command = {bench::OwnPath(), kLaunch, Bin() + "/palvo-answer", "--port", "0",
                                           "--port-file", root / "host.port", "--lines", std::to_string(n),
                                           "--home", host + "/MAILER", "--kvpath", "C:\\MAILER", "--calls",
                                           std::to_string(n), "--script"};
  if (HostDirect()) {
    host_command.insert(host_command.end(), {Bin() + "/palvo", "--", "/H"});
  } else {
    host_command.push_back(std::string(PALVO_SOURCE_DIR) + "/examples/answer.sh");
  }
  bench::fs::remove(root / "host.port");
  Child launcher(host_command, Env(root.path(), {"PALVO_DRIVE_C=" + host, "PALVO_BIN=" + Bin()}));
  int port = 0;
  for (double until = MonoNow() + 10; port == 0 && MonoNow() < until && launcher.running();) {
    launcher.ReadFor(0.02);
    port = atoi(testkit::ReadWholeFile(root / "host.port").c_str());
  }
  if (port == 0) {
    *error = "palvo-answer did not start: " + launcher.Output();
    return false;
  }
  testkit::WriteWholeFile(root / "phonebook", "555-0002 127.0.0.1:" + std::to_string(port) + "\n");
  const double start = MonoNow();
  std::vector<std::unique_ptr<Child>> callers;
  for (int i = 0; i < n; ++i) {
    const std::string c = root / ("c" + Node(i));
    callers.push_back(std::make_unique<Child>(
        std::vector<std::string>{Bin() + "/palvo", "100/002"},
        Env(root.path(), {"PALVO_DRIVE_C=" + c, "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + (root / "phonebook")})));
  }
  PeakTracker peak;
  Watch(launcher, &peak, start + kExchangeLimit, [] { return false; });
  r->wall = MonoNow() - start;
  for (auto& c : callers) c->Wait(10);
  if (!launcher.Wait(10)) {
    *error = "palvo-answer did not end after " + std::to_string(n) + " calls: " + launcher.Output();
    return false;
  }
  for (int i = 0; i < n; ++i)
    if (callers[static_cast<size_t>(i)]->exit_code() != 2) {
      *error = "caller 100/" + Node(i) + " ended with " + std::to_string(callers[static_cast<size_t>(i)]->exit_code()) +
               ": " + callers[static_cast<size_t>(i)]->Output();
      return false;
    }
  std::vector<std::string> to_host;
  for (int i = 0; i < n; ++i) {
    to_host.push_back(PacketA(i));
    to_host.push_back(PacketB(i));
    if (!HoldsEach(root / ("c" + Node(i) + "/MAILIN"), {PacketH(i)}, error)) return false;
  }
  if (!HoldsEach(host + "/MAILIN", to_host, error)) return false;
  r->cpu_per_call = bench::RusageCpu(launcher.usage()) / n;
  r->peak = peak.best;
  return true;
}

bool PalvoExchange(int n, Trees* trees, Exchange* x, std::string* error) {
  trees->push_back(std::make_unique<bench::TempDir>("hostcost"));
  const bench::TempDir& root = *trees->back();
  const std::string host = root / "host";
  testkit::MakeMailDirs(host);
  std::string cnf = bench::Configuration("ATZ", "100/002", "100/" + Node(0), "555-1000", kPassword);
  for (int i = 1; i < n; ++i) cnf += bench::NodeLine("100/" + Node(i), "555-1000", kPassword);
  testkit::WriteWholeFile(host + "/MAILER/PALVO.CNF", cnf);
  testkit::WriteWholeFile(root / "phonebook", "# the host\n");
  for (int i = 0; i < n; ++i) {
    const std::string c = root / ("c" + Node(i));
    testkit::MakeMailDirs(c);
    testkit::WriteWholeFile(c + "/MAILER/PALVO.CNF",
                            bench::Configuration("ATZ", "100/" + Node(i), "100/002", "555-0002", kPassword));
  }
  for (int k = 0; k < kRounds; ++k) {
    StagePalvo(root.path(), host, n);
    if (!PalvoRound(root, n, &x->round[k], error)) return false;
  }
  return true;
}

// ---- binkd's exchange ------------------------------------------------------------------

constexpr char kBinkd[] = "/usr/sbin/binkd";

// A free TCP port on loopback (bound for a moment to find one).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A binkd node's configuration: its directories below `dir`, then `more`.
std::string BinkdConfig(const std::string& dir, const std::string& address, const std::string& more) {
  for (const char* sub : {"outb", "in", "in-unsecure", "tmp"}) bench::fs::create_directories(dir + "/" + sub);
  return "domain fidonet " + dir + "/outb 1\naddress " + address +
         "@fidonet\nsysname \"bench\"\nsysop \"sysop\"\nlocation \"here\"\nnodeinfo 9600,TCP,BINKP\n"
         "inbound " + dir + "/in\ninbound-nonsecure " + dir + "/in-unsecure\ntemp-inbound " + dir +
         "/tmp\nlog " + dir + "/binkd.log\nloglevel 4\nconlog 0\n" + more;
}

// The outbound's name of node 100/`node`: net and node in hexadecimal.
std::string FloName(int node) {
  char name[32];
  std::snprintf(name, sizeof name, "%04x%04x.flo", 100, node);
  return name;
}

// binkd's round: the same packets, the inbound directories emptied. binkd
// sends what a .flo lists and deletes each file it sent (^) and the .flo.
void StageBinkd(const std::string& root, const std::string& host, int n) {
  bench::fs::remove_all(host + "/in");
  bench::fs::create_directories(host + "/in");
  for (int i = 0; i < n; ++i) {
    const std::string c = root + "/c" + Node(i);
    bench::fs::remove_all(c + "/in");
    bench::fs::create_directories(c + "/in");
    // binkd keeps one file of a name in its inbound: each caller's names
    // are its own.
    const std::string a = c + "/A" + Node(i) + ".PKT", b = c + "/B" + Node(i) + ".PKT";
    testkit::WriteWholeFile(a, PacketA(i));
    testkit::WriteWholeFile(b, PacketB(i));
    testkit::WriteWholeFile(c + "/outb/" + FloName(2), "^" + a + "\n^" + b + "\n");
    testkit::WriteWholeFile(host + "/H" + Node(i) + ".PKT", PacketH(i));
    testkit::WriteWholeFile(host + "/outb/" + FloName(kFirstNode + i), "^" + host + "/H" + Node(i) + ".PKT\n");
  }
}

bool BinkdRound(const bench::TempDir& root, int n, ExchangeResult* r, std::string* error) {
  const std::string host = root / "host";
  // The log goes on from the round before: only what follows is this
  // server's.
  const size_t log_before = testkit::ReadWholeFile(host + "/binkd.log").size();
  Child launcher({bench::OwnPath(), kLaunch, kBinkd, "-s", host + "/binkd.cfg"}, Env(root.path(), {}));
  bool listening = false;
  for (double until = MonoNow() + 10; !listening && MonoNow() < until && launcher.running();) {
    launcher.ReadFor(0.02);
    const std::string log = testkit::ReadWholeFile(host + "/binkd.log");
    listening = log.size() > log_before && log.find("listen on", log_before) != std::string::npos;
  }
  if (!listening) {
    *error = "binkd did not start listening: " + launcher.Output() + testkit::ReadWholeFile(host + "/binkd.log");
    return false;
  }
  const double start = MonoNow();
  std::vector<std::unique_ptr<Child>> callers;
  for (int i = 0; i < n; ++i)
    callers.push_back(std::make_unique<Child>(
        std::vector<std::string>{kBinkd, "-p", "-P", "1:100/2", root / ("c" + Node(i) + "/binkd.cfg")},
        Env(root.path(), {})));
  // The server runs until told to end: once every caller has ended and the
  // server has reaped every call.
  PeakTracker peak;
  double ended_at = 0;
  Watch(launcher, &peak, start + kExchangeLimit, [&] {
    for (auto& c : callers)
      if (c->running() && !c->WaitUntil(MonoNow())) return false;
    if (ended_at == 0) ended_at = MonoNow();
    std::vector<pid_t> top = ChildrenOf(launcher.pid());
    return !top.empty() && ChildrenOf(top[0]).empty();
  });
  r->wall = (ended_at > 0 ? ended_at : MonoNow()) - start;
  if (!launcher.Wait(10)) {
    *error = "binkd did not end: " + launcher.Output();
    return false;
  }
  for (int i = 0; i < n; ++i)
    if (callers[static_cast<size_t>(i)]->exit_code() != 0) {
      *error = "binkd caller 1:100/" + Node(i) + " ended with " +
               std::to_string(callers[static_cast<size_t>(i)]->exit_code()) + ": " +
               testkit::ReadWholeFile(root / ("c" + Node(i) + "/binkd.log"));
      return false;
    }
  std::vector<std::string> to_host;
  for (int i = 0; i < n; ++i) {
    to_host.push_back(PacketA(i));
    to_host.push_back(PacketB(i));
    if (!HoldsEach(root / ("c" + Node(i) + "/in"), {PacketH(i)}, error)) return false;
  }
  if (!HoldsEach(host + "/in", to_host, error)) return false;
  r->cpu_per_call = bench::RusageCpu(launcher.usage()) / n;
  r->peak = peak.best;
  return true;
}

bool BinkdExchange(int n, Trees* trees, Exchange* x, std::string* error) {
  trees->push_back(std::make_unique<bench::TempDir>("hostcost-binkd"));
  const bench::TempDir& root = *trees->back();
  const std::string host = root / "host";
  const int port = FreePort();
  std::string nodes = "iport " + std::to_string(port) + "\nbindaddr 127.0.0.1\nmaxservers " +
                      std::to_string(n + 8) + "\n";
  for (int i = 0; i < n; ++i) nodes += "node 1:100/" + Node(i) + "@fidonet - " + kPassword + "\n";
  testkit::WriteWholeFile(host + "/binkd.cfg", BinkdConfig(host, "1:100/2", nodes));
  for (int i = 0; i < n; ++i) {
    const std::string c = root / ("c" + Node(i));
    testkit::WriteWholeFile(c + "/binkd.cfg",
                            BinkdConfig(c, "1:100/" + Node(i),
                                        "node 1:100/2@fidonet 127.0.0.1:" + std::to_string(port) + " " + kPassword + "\n"));
  }
  for (int k = 0; k < kRounds; ++k) {
    StageBinkd(root.path(), host, n);
    if (!BinkdRound(root, n, &x->round[k], error)) return false;
  }
  return true;
}

// ---- The figures ------------------------------------------------------------------------

std::string Ms(double seconds) { return Fixed(seconds * 1e3, 1) + " ms"; }
std::string MiB(double kib) { return Fixed(kib / 1024, 2) + " MiB"; }

std::string PerCall(const TreeSample& s) {
  if (s.calls == 0) return "no call seen in progress";
  return MiB(static_cast<double>(s.rss) / s.calls) + " resident (" + MiB(static_cast<double>(s.pss) / s.calls) +
         " proportional) at " + std::to_string(s.calls) + " calls at once, the listener itself " +
         MiB(static_cast<double>(s.listener_rss));
}

void BM_HostCostPerCall(benchmark::State& state) {
  const int n = Callers();
  const std::string exchange = std::to_string(n) + " callers at once, each sending 2 packets (" +
                               std::to_string(kToHostA) + " and " + std::to_string(kToHostB) +
                               " bytes) and receiving 1 (" + std::to_string(kToCaller) + " bytes)";
  const std::string cpu_figure = "Host CPU per call, " + exchange + ": PALVO (palvo-answer, " +
                                 (HostDirect() ? "palvo /H run directly" : "answer.sh, palvo /H") +
                                 ", hslink) beside binkd -s";
  const std::string mem_figure = "Host memory per concurrent call, the same exchange";
  if (access(kBinkd, X_OK) != 0) {
    bench::Fail(state, cpu_figure, kGoal, std::string(kBinkd) + " is missing (Debian's binkd; make bench installs it)");
    return;
  }
  // Per round: each pair's figures.
  struct Figures {
    std::vector<double> palvo_cpu, binkd_cpu, ratios, palvo_wall, binkd_wall;
  } round[kRounds];
  ExchangeResult last_palvo, last_binkd;
  Trees trees;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Exchange p, b;
      std::string error;
      if (!PalvoExchange(n, &trees, &p, &error)) {
        bench::Fail(state, cpu_figure, kGoal, "PALVO's exchange failed: " + error);
        return;
      }
      if (!BinkdExchange(n, &trees, &b, &error)) {
        bench::Fail(state, cpu_figure, kGoal, "binkd's exchange failed: " + error);
        return;
      }
      for (int k = 0; k < kRounds; ++k) {
        Figures& f = round[k];
        f.palvo_cpu.push_back(p.round[k].cpu_per_call);
        f.binkd_cpu.push_back(b.round[k].cpu_per_call);
        f.ratios.push_back(p.round[k].cpu_per_call / b.round[k].cpu_per_call);
        f.palvo_wall.push_back(p.round[k].wall);
        f.binkd_wall.push_back(b.round[k].wall);
      }
      const ExchangeResult &pl = p.round[kLaterCalls], &bl = b.round[kLaterCalls];
      if (pl.peak.calls >= last_palvo.peak.calls) last_palvo = pl;
      if (bl.peak.calls >= last_binkd.peak.calls) last_binkd = bl;
    }
    state.SetIterationTime(bench::Median(round[kLaterCalls].palvo_wall) + bench::Median(round[kLaterCalls].binkd_wall));
  }
  auto measured = [&](const Figures& f) {
    const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
    return "PALVO " + Ms(bench::Median(f.palvo_cpu)) + ", binkd " + Ms(bench::Median(f.binkd_cpu)) +
           " a call (medians of " + std::to_string(kPairs) + " pairs in turn; all calls over in " +
           Fixed(bench::Median(f.palvo_wall), 1) + " s and " + Fixed(bench::Median(f.binkd_wall), 1) + " s); ratio " +
           Fixed(bench::Median(f.ratios), 2) + " (pairs " + Fixed(*lo, 2) + "-" + Fixed(*hi, 2) + ")";
  };
  const Figures& later = round[kLaterCalls];
  const Figures& first = round[kFirstCalls];
  const double ratio = bench::Median(later.ratios);
  state.counters["palvo_ms_per_call"] = bench::Median(later.palvo_cpu) * 1e3;
  state.counters["binkd_ms_per_call"] = bench::Median(later.binkd_cpu) * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["zfirst_ratio"] = bench::Median(first.ratios);
  bench::Publish(state, Row(cpu_figure + ", a host whose lines have taken calls before", measured(later), kGoal,
                            Verdict(ratio <= kGoalRatio, "ratio " + Fixed(ratio, 2))));
  bench::Publish(state, Row(cpu_figure + ", a fresh host: every line's first call", measured(first), "-", "-"));
  bench::Publish(state, Row(mem_figure, "PALVO " + PerCall(last_palvo.peak) + "; binkd " + PerCall(last_binkd.peak),
                            "-", "-"));
}

BENCHMARK(BM_HostCostPerCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kLaunch) return Launch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
