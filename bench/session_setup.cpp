// Session set-up and the memory of a whole session, with the real programs:
// caller 100/001 (palvo 100/002) dials through the virtual modem and its
// phone book; host 100/002 is answered by palvo-answer running the sample
// batch script, which runs palvo /H. Mail and a file request go both ways.
//
// Between the two stands a relay of this program's own on loopback that
// passes every byte on and notes when it passed: the connection (the
// moment the caller's modem says CONNECT), the host's last byte before the
// caller's probe, the probe, its answer and the ID packets. The transfer
// program is found on PATH as "hslink": this program again, which notes the
// moment it was started and then becomes the real hslink. So each session
// is measured against its own floor: the host's last byte + the half second
// of settling + the probe's round trip, all from the same run.
//
// palvo is started on both sides as "palvo" from a directory of this
// program's own, which is this program again: it runs the real palvo,
// follows its peak resident memory while it runs, and writes that and
// what the finished process reports to a file.
//
// So this program plays two more parts, chosen by the name it is started
// under:
//   hslink ...   the stand-in transfer program (PALVO_BENCH_STAMP: the file
//                for the start time; PALVO_BENCH_HSLINK: the real program)
//   palvo ...    the measured palvo (PALVO_BENCH_PALVO: the real program;
//                PALVO_BENCH_RUSAGE: the file for the figures)
//
// One file of some 560 lines: the benchmark is also the stand-in transfer
// program and the palvo wrapper it starts, three parts of one program.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_util.h"
#include "machine_setup.h"

namespace {

using bench::Child;
using bench::Fixed;
using bench::MonoNow;
using bench::Row;
using bench::Verdict;

constexpr double kSettle = 0.5;
constexpr double kGoalOverFloor = 0.050;
constexpr long kGoalRssKib = 16 * 1024;
constexpr int kSessions = 5;

// ---- The stand-in transfer program and the measured palvo ----------------------

int StandIn(int argc, char** argv) {
  const char* stamp = getenv("PALVO_BENCH_STAMP");
  const char* real = getenv("PALVO_BENCH_HSLINK");
  if (stamp) {
    std::string line = Fixed(MonoNow(), 6) + "\n";
    int fd = open(stamp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line.data(), line.size());
      (void)w;
      close(fd);
    }
  }
  if (!real) return 0;
  std::vector<char*> args(argv, argv + argc);
  args[0] = const_cast<char*>(real);
  args.push_back(nullptr);
  execv(real, args.data());
  return 127;
}

// Writes "<peak of palvo itself> <peak with what it ran> <CPU seconds>",
// memory in KiB. The first is palvo's own high-water mark (VmHWM), read
// every 10 ms while it runs; the second is what the finished process
// reports, which includes the transfer program it ran.
int MeasuredPalvo(int argc, char** argv) {
  const char* real = getenv("PALVO_BENCH_PALVO");
  const char* out = getenv("PALVO_BENCH_RUSAGE");
  if (!real || !out) return 125;
  std::vector<char*> args(argv, argv + argc);
  args[0] = const_cast<char*>(real);
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(real, args.data());
    _exit(127);
  }
  if (pid < 0) return 126;
  // Signals for the call (palvo-answer ends a call's process group so) reach
  // palvo itself; this wrapper stays to the end to write the figures.
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  long peak = 0;
  int status = 0;
  rusage ru{};
  for (;;) {
    peak = std::max(peak, bench::PeakRssKib(pid));
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, pidfd >= 0 ? 1 : 0, 10);
  }
  if (pidfd >= 0) close(pidfd);
  testkit::WriteWholeFile(out, std::to_string(peak) + " " + std::to_string(ru.ru_maxrss) + " " +
                            Fixed(bench::RusageCpu(ru), 6) + "\n");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- The relay ----------------------------------------------------------------

// Passes the call through and notes every chunk: direction 0 is caller to
// host, 1 host to caller.
class Relay {
 public:
  struct Chunk {
    int dir;
    double at;
    std::string bytes;
  };

  explicit Relay(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Waits for the call to end (both directions closed); false at the deadline.
  bool WaitDone(double deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (MonoNow() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }
  double accepted_at() const { return accepted_at_; }
  std::vector<Chunk> chunks() {
    std::lock_guard<std::mutex> lock(mu_);
    return chunks_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void Run() {
    int fds[2] = {-1, -1};  // caller side, host side
    const double give_up = MonoNow() + 120;
    while (!stop_.load() && MonoNow() < give_up) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        fds[0] = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    }
    if (fds[0] >= 0) {
      accepted_at_ = MonoNow();
      fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t = Loopback(target_port_);
      if (connect(fds[1], reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        close(fds[1]);
        fds[1] = -1;
      }
    }
    int one = 1;
    for (int fd : fds)
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool open[2] = {fds[0] >= 0 && fds[1] >= 0, fds[0] >= 0 && fds[1] >= 0};
    while ((open[0] || open[1]) && !stop_.load() && MonoNow() < give_up) {
      pollfd p[2];
      int map[2], n = 0;
      for (int d = 0; d < 2; ++d)
        if (open[d]) {
          p[n] = {fds[d], POLLIN, 0};
          map[n++] = d;
        }
      if (poll(p, static_cast<nfds_t>(n), 100) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int d = map[i];
        char buf[65536];
        ssize_t got = recv(fds[d], buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            chunks_.push_back({d, MonoNow(), std::string(buf, static_cast<size_t>(got))});
          }
          ssize_t off = 0;
          while (off < got) {
            ssize_t w = send(fds[1 - d], buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
          if (off < got) open[0] = open[1] = false;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          open[d] = false;
          shutdown(fds[1 - d], SHUT_WR);
        }
      }
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<Chunk> chunks_;
  double accepted_at_ = 0;
};

// ---- One session --------------------------------------------------------------

struct Session {
  // Seconds after the connection was made.
  double host_last_byte = 0;  // the host's last byte before the caller's first probe
  double probe = 0;           // the caller's first ProbeByte
  double probe_ack = 0;       // the host's ProbeAckByte
  double caller_id = 0;       // the caller's CallerIdByte, sent once the ack is in
  double host_id = 0;         // the host's AcceptByte opening its HostIdPacket
  double verdict = 0;         // the caller's AcceptByte
  double caller_transfer = 0;
  double host_transfer = 0;
  long caller_palvo_kib = -1, host_palvo_kib = -1;  // palvo's own peak
  long caller_tree_kib = -1, host_tree_kib = -1;    // the peak of palvo and what it ran
  // Floor: the host's last byte, the half second of settling, the probe's
  // round trip (the caller's probe out to its ID packet out).
  double floor() const { return host_last_byte + kSettle + (caller_id - probe); }
};

std::string Bin() { return bench::OwnDir(); }

// The first chunk at or after `from` in direction `dir` holding `byte`;
// its time, or negative.
double FirstWith(const std::vector<Relay::Chunk>& chunks, int dir, uint8_t byte, double from) {
  for (const auto& c : chunks)
    if (c.dir == dir && c.at >= from && c.bytes.find(static_cast<char>(byte)) != std::string::npos) return c.at;
  return -1;
}

std::string Repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// `others`: that many files for other nodes beside the caller's MAILOUT
// packets, and as many old packets in the host's MAILIN, so that the scans
// and the log processing work through large directories.
bool RunSession(int others, Session* s, std::string* error) {
  bench::TempDir root("session");
  const std::string caller = root / "caller", host = root / "host", standin = root / "standin";
  testkit::MakeMailDirs(caller);
  testkit::MakeMailDirs(host);
  testkit::WriteWholeFile(caller + "/MAILER/PALVO.CNF",
                   bench::Configuration("ATZ", "100/001", "100/002", "555-0002", "SESAME"));
  testkit::WriteWholeFile(host + "/MAILER/PALVO.CNF",
                   bench::Configuration("ATZ", "100/002", "100/001", "555-0001", "SESAME"));
  // Packets for the other node end in its node.net; the caller asks for files.
  testkit::WriteWholeFile(caller + "/MAILOUT/G0001002.100", Repeat("Echo mail from 100/001 to 100/002\r\n", 100));
  testkit::WriteWholeFile(caller + "/MAILOUT/B0002002.100", Repeat("Netmail from 100/001 to 100/002\r\n", 150));
  testkit::WriteWholeFile(caller + "/MAILOUT/R0001002.100", "*.ZIP\r\nNEWS.TXT\r\n");
  testkit::WriteWholeFile(host + "/MAILOUT/G0007001.100", Repeat("Echo mail from 100/002 to 100/001\r\n", 120));
  testkit::WriteWholeFile(host + "/MAILOUT/FILEOUT/NODELIST.ZIP", Repeat("nodelist data 0123456789\r\n", 800));
  testkit::WriteWholeFile(host + "/MAILOUT/FILEOUT/NEWS.TXT", "News of the net\r\n");
  for (int i = 0; i < others; ++i) {
    // Sequence and node vary; the net (.200, .300) is none of the two nodes'.
    char name[16];
    std::snprintf(name, sizeof name, "G0%03d%03d.%03d", i % 1000, i / 1000 % 1000, 200 + i / 1000000);
    bench::Touch(caller + "/MAILOUT/" + name, "");
    std::snprintf(name, sizeof name, "G0%03d%03d.%03d", i % 1000, i / 1000 % 1000, 300 + i / 1000000);
    bench::Touch(host + "/MAILIN/" + name, "");
  }
  // This program as "hslink" on PATH and as "palvo" in a directory of its own.
  const std::string measured = root / "measured";
  bench::fs::create_directories(standin);
  bench::fs::create_directories(measured);
  bench::fs::create_symlink(bench::OwnPath(), standin + "/hslink");
  bench::fs::create_symlink(bench::OwnPath(), measured + "/palvo");
  const std::string path = "PATH=" + standin + ":" + Bin() + ":/usr/bin:/bin";
  const std::vector<std::string> parts = {path, "PALVO_BENCH_HSLINK=" + Bin() + "/hslink",
                                          "PALVO_BENCH_PALVO=" + Bin() + "/palvo"};

  bench::ChildOptions ho;
  ho.env = {"PALVO_DRIVE_C=" + host, "PALVO_BIN=" + measured, "PALVO_BENCH_STAMP=" + (root / "host.stamp"),
            "PALVO_BENCH_RUSAGE=" + (root / "host.rusage")};
  ho.env.insert(ho.env.end(), parts.begin(), parts.end());
  ho.unset = {"PALVO_COM1", "PALVO_COM2", "KVPATH"};
  ho.cwd = root.path();
  Child answer({Bin() + "/palvo-answer", "--port", "0", "--port-file", root / "host.port", "--lines", "1",
                "--home", host + "/MAILER", "--kvpath", "C:\\MAILER", "--calls", "1", "--script",
                std::string(PALVO_SOURCE_DIR) + "/examples/answer.sh"},
               ho);
  int host_port = 0;
  for (double until = MonoNow() + 10; host_port == 0 && MonoNow() < until;) {
    answer.ReadFor(0.05);  // its port file says when it listens
    std::string text = testkit::ReadWholeFile(root / "host.port");
    if (!text.empty()) host_port = std::atoi(text.c_str());
  }
  if (host_port == 0) {
    *error = "palvo-answer did not start: " + answer.Output();
    return false;
  }

  Relay relay(host_port);
  testkit::WriteWholeFile(root / "phonebook", "555-0002 127.0.0.1:" + std::to_string(relay.port()) + "\n");
  bench::ChildOptions co;
  co.env = {"PALVO_DRIVE_C=" + caller, "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + (root / "phonebook"),
            "PALVO_BENCH_STAMP=" + (root / "caller.stamp"), "PALVO_BENCH_RUSAGE=" + (root / "caller.rusage")};
  co.env.insert(co.env.end(), parts.begin(), parts.end());
  co.unset = {"PALVO_COM1", "PALVO_COM2"};
  co.cwd = root.path();
  Child call({measured + "/palvo", "100/002"}, co);
  bool caller_ended = call.Wait(120);
  bool host_ended = answer.Wait(60);
  relay.WaitDone(MonoNow() + 10);
  const std::string outputs = "\n--- caller:\n" + call.Output() + "\n--- answering side:\n" + answer.Output();
  if (!caller_ended || !host_ended || call.exit_code() != 2 ||
      answer.Output().find("palvo /H ended with errorlevel 2") == std::string::npos) {
    *error = "the session did not deliver mail both ways" + outputs;
    return false;
  }

  double caller_at = 0, host_at = 0;
  if (!(std::ifstream(root / "caller.stamp") >> caller_at) || !(std::ifstream(root / "host.stamp") >> host_at)) {
    *error = "the transfer program was not started on both sides" + outputs;
    return false;
  }
  if (!(std::ifstream(root / "caller.rusage") >> s->caller_palvo_kib >> s->caller_tree_kib) ||
      !(std::ifstream(root / "host.rusage") >> s->host_palvo_kib >> s->host_tree_kib)) {
    *error = "palvo's memory was not measured on both sides" + outputs;
    return false;
  }

  const std::vector<Relay::Chunk> chunks = relay.chunks();
  const double t0 = relay.accepted_at();
  if (getenv("PALVO_BENCH_TRACE")) {
    // Every chunk the relay passed on: time after CONNECT, direction, bytes.
    for (const auto& c : chunks) {
      std::fprintf(stderr, "%9.3f ms %s %4zu:", (c.at - t0) * 1e3, c.dir == 0 ? "caller>" : "<host  ", c.bytes.size());
      for (size_t i = 0; i < c.bytes.size() && i < 24; ++i)
        std::fprintf(stderr, " %u", static_cast<unsigned char>(c.bytes[i]));
      std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "caller's transfer %.3f ms, host's %.3f ms\n", (caller_at - t0) * 1e3, (host_at - t0) * 1e3);
  }
  const double probe = FirstWith(chunks, 0, 254, t0);
  const double ack = FirstWith(chunks, 1, 249, probe);
  const double id = FirstWith(chunks, 0, 248, ack);
  const double host_id = FirstWith(chunks, 1, 251, id);
  double verdict = -1, last = -1;
  for (const auto& c : chunks) {
    if (c.dir == 1 && c.at < probe) last = c.at;
    if (c.dir == 0 && host_id >= 0 && c.at > host_id && verdict < 0) verdict = c.at;
  }
  if (probe < 0 || ack < 0 || id < 0 || host_id < 0 || verdict < 0 || last < 0) {
    *error = "the handshake was not seen on the line" + outputs;
    return false;
  }
  s->host_last_byte = last - t0;
  s->probe = probe - t0;
  s->probe_ack = ack - t0;
  s->caller_id = id - t0;
  s->host_id = host_id - t0;
  s->verdict = verdict - t0;
  s->caller_transfer = caller_at - t0;
  s->host_transfer = host_at - t0;
  return true;
}

// The sessions of this run, made once and shared by the benchmarks below.
const std::vector<Session>& Sessions(std::string* error) {
  static std::vector<Session> sessions;
  static std::string failure;
  static bool made = false;
  if (!made) {
    made = true;
    for (int i = 0; i < kSessions && failure.empty(); ++i) {
      Session s;
      if (RunSession(0, &s, &failure)) sessions.push_back(s);
    }
    if (!failure.empty()) sessions.clear();
  }
  *error = failure;
  return sessions;
}

std::string Ms(double seconds) { return Fixed(seconds * 1e3, 1) + " ms"; }
std::string Mib(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

template <typename F>
std::vector<double> Each(const std::vector<Session>& sessions, F f) {
  std::vector<double> v;
  for (const auto& s : sessions) v.push_back(f(s));
  return v;
}

void ReportSetup(benchmark::State& state, bool host_side) {
  const std::string figure = std::string("Session set-up, ") + (host_side ? "host" : "caller") +
                             ": CONNECT to the transfer program's start";
  std::string error;
  const std::vector<Session>& sessions = Sessions(&error);
  if (sessions.empty()) {
    bench::Fail(state, figure, "floor + at most 50 ms", error);
    return;
  }
  auto took = [host_side](const Session& s) { return host_side ? s.host_transfer : s.caller_transfer; };
  const std::vector<double> over = Each(sessions, [&](const Session& s) { return took(s) - s.floor(); });
  const double median_over = bench::Median(over);
  const double worst_over = *std::max_element(over.begin(), over.end());
  const double median_took = bench::Median(Each(sessions, took));
  const double median_floor = bench::Median(Each(sessions, [](const Session& s) { return s.floor(); }));
  for (auto _ : state) state.SetIterationTime(median_took);
  state.counters["measured_ms"] = median_took * 1e3;
  state.counters["floor_ms"] = median_floor * 1e3;
  state.counters["over_floor_ms"] = median_over * 1e3;
  state.counters["worst_over_floor_ms"] = worst_over * 1e3;
  bench::Publish(state, Row(figure, Ms(median_took) + " (median of " + std::to_string(sessions.size()) + " sessions)",
                     "floor " + Ms(median_floor) + " + at most 50 ms",
                     Verdict(median_over <= kGoalOverFloor,
                             "+" + Ms(median_over) + " over the floor (worst +" + Ms(worst_over) + ")")));
}

void BM_SessionSetupCaller(benchmark::State& state) { ReportSetup(state, false); }
void BM_SessionSetupHost(benchmark::State& state) { ReportSetup(state, true); }

// Where the time of the set-up goes, as medians over the sessions.
void BM_SessionSetupSteps(benchmark::State& state) {
  const std::string figure = "Session set-up, the steps (medians after CONNECT)";
  std::string error;
  const std::vector<Session>& sessions = Sessions(&error);
  if (sessions.empty()) {
    bench::Fail(state, figure, "-", error);
    return;
  }
  auto med = [&](auto f) { return bench::Median(Each(sessions, f)); };
  const double last = med([](const Session& s) { return s.host_last_byte; });
  const double settle = med([](const Session& s) { return s.probe - s.host_last_byte; });
  const double probe_rtt = med([](const Session& s) { return s.caller_id - s.probe; });
  const double host_turn = med([](const Session& s) { return s.probe_ack - s.probe; });
  const double host_judges = med([](const Session& s) { return s.host_id - s.caller_id; });
  const double caller_judges = med([](const Session& s) { return s.verdict - s.host_id; });
  const double caller_start = med([](const Session& s) { return s.caller_transfer - s.verdict; });
  const double host_start = med([](const Session& s) { return s.host_transfer - s.verdict; });
  for (auto _ : state) state.SetIterationTime(med([](const Session& s) { return s.caller_transfer; }));
  state.counters["host_last_byte_ms"] = last * 1e3;
  state.counters["settle_ms"] = settle * 1e3;
  state.counters["probe_round_trip_ms"] = probe_rtt * 1e3;
  state.counters["host_id_ms"] = host_judges * 1e3;
  state.counters["caller_verdict_ms"] = caller_judges * 1e3;
  state.counters["caller_start_ms"] = caller_start * 1e3;
  state.counters["host_start_ms"] = host_start * 1e3;
  bench::Publish(state, Row(figure,
                     "host's last byte at " + Ms(last) + "; settling to the first probe " + Ms(settle) +
                         "; probe round trip " + Ms(probe_rtt) + " (host's answer " + Ms(host_turn) +
                         "); caller's ID to the host's ID " + Ms(host_judges) + "; host's ID to the caller's verdict " +
                         Ms(caller_judges) + "; verdict to the transfer's start: caller " + Ms(caller_start) +
                         ", host " + Ms(host_start),
                     "settling 500 ms", "-"));
}

std::string MemoryFigure(const std::string& what) {
  return "Peak resident memory of palvo in a whole session, " + what;
}

void ReportMemory(benchmark::State& state, const std::vector<Session>& sessions, const std::string& what) {
  long caller_own = 0, host_own = 0, caller_tree = 0, host_tree = 0;
  for (const auto& s : sessions) {
    caller_own = std::max(caller_own, s.caller_palvo_kib);
    host_own = std::max(host_own, s.host_palvo_kib);
    caller_tree = std::max(caller_tree, s.caller_tree_kib);
    host_tree = std::max(host_tree, s.host_tree_kib);
  }
  for (auto _ : state) state.SetIterationTime(1);
  const long own = std::max(caller_own, host_own);
  const long tree = std::max(caller_tree, host_tree);
  state.counters["caller_palvo_kib"] = static_cast<double>(caller_own);
  state.counters["host_palvo_kib"] = static_cast<double>(host_own);
  state.counters["caller_with_transfer_kib"] = static_cast<double>(caller_tree);
  state.counters["host_with_transfer_kib"] = static_cast<double>(host_tree);
  bench::Publish(state, Row(MemoryFigure(what),
                     "caller " + Mib(caller_own) + ", host " + Mib(host_own) +
                         " (palvo itself); with the transfer program it ran: caller " + Mib(caller_tree) +
                         ", host " + Mib(host_tree),
                     "below 16 MiB", Verdict(own < kGoalRssKib && tree < kGoalRssKib, "")));
}

void BM_SessionMemory(benchmark::State& state) {
  const std::string what = "a few packets and requested files each way";
  std::string error;
  const std::vector<Session>& sessions = Sessions(&error);
  if (sessions.empty()) {
    bench::Fail(state, MemoryFigure(what), "below 16 MiB", error);
    return;
  }
  ReportMemory(state, sessions, what);
}

void BM_SessionMemoryBusy(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  const std::string what = (others == 10000 ? "10,000" : "100,000") +
                           std::string(" other files in MAILOUT and MAILIN");
  Session s;
  std::string error;
  if (!RunSession(others, &s, &error)) {
    bench::Fail(state, MemoryFigure(what), "below 16 MiB", error);
    return;
  }
  ReportMemory(state, {s}, what);
}

BENCHMARK(BM_SessionSetupCaller)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSetupHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSetupSteps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionMemoryBusy)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string self = argc > 0 ? bench::fs::path(argv[0]).filename().string() : "";
  if (self == "hslink") return StandIn(argc, argv);
  if (self == "palvo") return MeasuredPalvo(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
