// Waiting costs no CPU: the CPU time of the real palvo program divided by
// the wall time of a window inside each of its long waits, read from the
// process's own CPU clock while it runs:
//   - palvo /H listening its 1.5 s on an answered call that sends nothing
//     (a loopback TCP connection on descriptor 3, as palvo-answer hands it);
//   - palvo 100/002 waiting 30 s (ATS7=30) for the modem's answer to a dial
//     whose connection is never accepted (the listener's queue is full, so
//     the far end drops the connection request and the modem says
//     NO ANSWER when S7 runs out);
//   - the one-second pauses between dial attempts that get BUSY (a closed
//     port refuses the call).
// The main thread's share comes from the scheduler's account of each thread.
//
// And the other side of it: how soon a byte written to the line is taken by
// PortReadChar in a loop that waits with machine::Idle (in-process, a
// socketpair behind COM1, the real clock), beside the machine's own bare
// wake-up measured in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "bench_util.h"
#include "machine_setup.h"
#include "machine/pc/pc.h"
#include "machine/runtime/runtime.h"
#include "serial/serial.h"
#include "tcp_pair.h"

namespace {

using bench::Child;
using bench::Fixed;
using bench::MonoNow;
using bench::ProcessCpu;
using bench::Row;
using bench::Verdict;

constexpr double kGoalCpuShare = 0.01;
constexpr double kGoalReaction = 0.001;
constexpr char kCpuGoal[] = "below 1 %";
// A host has many lines listening at once: its share, all threads, is held
// to half of that.
constexpr double kGoalListenShare = 0.005;
constexpr char kListenGoal[] = "at most 0.5 % (all threads)";

std::string Percent(double share) { return Fixed(share * 100, 3) + " %"; }

// A node directory for one palvo run: drive C: with the mail directories
// and PALVO.CNF in C:\MAILER, and a phone book beside it.
struct Node {
  bench::TempDir root{"idle"};
  std::string drive() const { return root / "C"; }
  std::string phonebook() const { return root / "phonebook"; }
  void Configure(const std::string& modem_init, const std::string& own, const std::string& node,
                 const std::string& phone) {
    testkit::MakeMailDirs(drive());
    testkit::WriteWholeFile(drive() + "/MAILER/PALVO.CNF", bench::Configuration(modem_init, own, node, phone, "SESAME"));
  }
  bench::ChildOptions Options() const {
    bench::ChildOptions o;
    o.env = {"PALVO_DRIVE_C=" + drive(), "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + phonebook(),
             "PATH=" + bench::OwnDir() + ":/usr/bin:/bin"};
    o.unset = {"PALVO_COM1", "PALVO_COM2", "PALVO_COM3", "PALVO_COM4"};
    o.cwd = root.path();
    return o;
  }
};

std::string Palvo() { return bench::OwnDir() + "/palvo"; }

// CPU seconds of each thread of a running process, the main thread first
// (from the scheduler's own account in /proc; empty when not available).
std::vector<double> ThreadCpu(pid_t pid) {
  std::vector<std::pair<long, double>> found;
  std::error_code ec;
  for (const auto& e : bench::fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    double ns = 0;
    if (in >> ns) found.push_back({std::stol(e.path().filename().string()), ns * 1e-9});
  }
  std::sort(found.begin(), found.end(), [pid](const auto& a, const auto& b) {
    return (a.first == pid) != (b.first == pid) ? a.first == pid : a.first < b.first;
  });
  std::vector<double> cpu;
  for (const auto& f : found) cpu.push_back(f.second);
  return cpu;
}

// The CPU share of a bare thread that does nothing but wake every `period`
// seconds from poll(): what the machine charges for waking up at all.
double BareWakeShare(double period, double seconds) {
  double share = 0;
  std::thread t([&] {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    double start = MonoNow();
    while (MonoNow() - start < seconds) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(period * 1000));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    double wall = MonoNow() - start;
    share = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9) / wall;
    close(fd);
  });
  t.join();
  return share;
}

// A stretch of a running program's wait: its length, the CPU share of the
// whole process and of its main flow (negative when not known).
struct Window {
  double wall = 0, share = 0, main_share = -1;
};

// One reading of a running process's CPU clocks: when it was taken, the
// whole process, and each thread (the main thread first).
struct CpuReading {
  double at = 0, process = -1;
  std::vector<double> threads;
};

CpuReading ReadCpu(pid_t pid) {
  CpuReading r;
  r.process = ProcessCpu(pid);
  r.threads = ThreadCpu(pid);
  r.at = MonoNow();
  return r;
}

Window Between(const CpuReading& before, const CpuReading& after) {
  Window w;
  w.wall = after.at - before.at;
  w.share = (after.process - before.process) / w.wall;
  if (!before.threads.empty() && !after.threads.empty())
    w.main_share = (after.threads[0] - before.threads[0]) / w.wall;
  return w;
}

// The window of `child` between the moments it printed `from` and `to`
// (both read while it still runs).
bool WindowBetweenLines(Child& child, const std::string& from, const std::string& to, double limit, Window* w,
                        std::string* error) {
  if (child.WaitForLine(from, MonoNow() + 20) < 0) {
    *error = "no \"" + from + "\" line: " + child.Output();
    return false;
  }
  CpuReading before = ReadCpu(child.pid());
  if (child.WaitForLine(to, before.at + limit) < 0) {
    *error = "no \"" + to + "\" line in time: " + child.Output();
    return false;
  }
  CpuReading after = ReadCpu(child.pid());
  if (before.process < 0 || after.process < 0) {
    *error = "the program ended inside the window: " + child.Output();
    return false;
  }
  *w = Between(before, after);
  return true;
}

std::string Measured(const Window& w, const std::string& what) {
  std::string text = Percent(w.share) + " over " + Fixed(w.wall, 1) + " s" + what;
  if (w.main_share >= 0)
    text += "; main flow " + Percent(w.main_share) + ", other threads " + Percent(w.share - w.main_share);
  return text;
}

void BM_HostListening(benchmark::State& state) {
  const std::string figure = "CPU while palvo /H listens 1.5 s on a silent answered call";
  std::vector<double> shares, main_shares;
  double window = 0;
  std::string error;
  for (auto _ : state) {
    Node node;
    node.Configure("ATZ", "100/002", "100/001", "555-0001");
    int sv[2];
    if (!testkit::TcpPair(sv)) {
      bench::Fail(state, figure, kListenGoal, "no loopback TCP connection");
      return;
    }
    bench::ChildOptions o = node.Options();
    o.env.push_back("PALVO_COM1=fd:3");
    o.fd3 = sv[0];
    Child host({Palvo(), "/H"}, o);
    close(sv[0]);
    // The far end stays connected and silent. The window is the listening
    // itself, from its first console line to 1.4 s later (it ends at 1.5 s).
    double t0 = host.WaitForLine("Awaiting PV or KALEVRO signature.", MonoNow() + 20);
    CpuReading before = ReadCpu(host.pid());
    if (t0 < 0 || before.process < 0) {
      close(sv[1]);
      bench::Fail(state, figure, kListenGoal, "palvo /H did not start listening: " + host.Output());
      return;
    }
    double early_end = host.WaitForLine("No response", t0 + 1.4);
    CpuReading after = ReadCpu(host.pid());
    bool ended = host.Wait(20);
    close(sv[1]);
    if (early_end >= 0 || after.process < 0 || !ended || host.exit_code() != 1 ||
        host.WaitForLine("No response, possible KALEVRO call.", MonoNow()) < 0) {
      bench::Fail(state, figure, kListenGoal, "listening did not end as expected: " + host.Output());
      return;
    }
    Window w = Between(before, after);
    window = w.wall;
    shares.push_back(w.share);
    if (w.main_share >= 0) main_shares.push_back(w.main_share);
    state.SetIterationTime(window);
  }
  const double share = bench::Median(shares);
  // The main flow wakes every machine::kIdleQuantum while it waits; what
  // that cadence costs by itself on this machine, measured now.
  const double bare = BareWakeShare(machine::kIdleQuantum, 1.4);
  state.counters["cpu_share_pct"] = share * 100;
  state.counters["bare_wake_pct"] = bare * 100;
  std::string detail;
  if (!main_shares.empty()) {
    const double main_share = bench::Median(main_shares);
    state.counters["main_flow_pct"] = main_share * 100;
    detail = "; main flow " + Percent(main_share) + ", its other threads " + Percent(share - main_share);
  }
  bench::Publish(state, Row(figure,
                     Percent(share) + " (median of " + std::to_string(shares.size()) + " windows of " +
                         Fixed(window, 2) + " s" + detail + "); a bare thread waking every " +
                         Fixed(machine::kIdleQuantum * 1e3, 0) + " ms costs " + Percent(bare) + " here",
                     kListenGoal, Verdict(share <= kGoalListenShare, "")));
}

// A listener whose accept queue is full: further connection requests are
// dropped by the kernel, so a dial to it is never answered.
struct DeafListener {
  int listener = -1;
  std::vector<int> queued;
  int port = 0;
  DeafListener() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    // A backlog of 0 holds one finished connection; the second waits.
    for (int i = 0; i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      queued.push_back(c);
    }
  }
  ~DeafListener() {
    for (int c : queued) close(c);
    if (listener >= 0) close(listener);
  }
};

// A port on which nothing listens: a connection to it is refused.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

void BM_CallerWaitsForLateModem(benchmark::State& state) {
  const std::string figure = "CPU while the caller waits for a late modem (S7=30, dial never answered)";
  Window w;
  std::string error;
  for (auto _ : state) {
    DeafListener deaf;
    if (deaf.port == 0) {
      bench::Fail(state, figure, kCpuGoal, "no listener");
      return;
    }
    Node node;
    node.Configure("ATS7=30", "100/001", "100/002", "555-0002");
    testkit::WriteWholeFile(node.phonebook(), "555-0002 127.0.0.1:" + std::to_string(deaf.port) + "\n");
    Child caller({Palvo(), "100/002"}, node.Options());
    bool ok = WindowBetweenLines(caller, "Calling [100/002]", "[NO ANSWER]", 40, &w, &error);
    caller.Signal(SIGTERM);  // it would dial again; one wait is enough
    caller.Wait(20);
    if (!ok) {
      bench::Fail(state, figure, kCpuGoal, error);
      return;
    }
    state.SetIterationTime(w.wall);
  }
  state.counters["cpu_share_pct"] = w.share * 100;
  state.counters["main_flow_pct"] = w.main_share * 100;
  state.counters["wait_s"] = w.wall;
  bench::Publish(state, Row(figure, Measured(w, ""), kCpuGoal, Verdict(w.share < kGoalCpuShare, "")));
}

void BM_CallerDialPauses(benchmark::State& state) {
  const std::string figure = "CPU during the 1-second pauses between BUSY dial attempts";
  Window w;
  std::string error;
  for (auto _ : state) {
    int port = ClosedPort();
    Node node;
    node.Configure("ATZ", "100/001", "100/002", "555-0002");
    testkit::WriteWholeFile(node.phonebook(), "555-0002 127.0.0.1:" + std::to_string(port) + "\n");
    Child caller({Palvo(), "100/002"}, node.Options());
    // From the first BUSY to the eleventh: ten pauses and ten dials.
    bool ok = WindowBetweenLines(caller, "Busy=1  Tries=0", "Busy=11  Tries=0", 30, &w, &error);
    bool ended = caller.Wait(20);
    if (ok && (!ended || caller.exit_code() != 0 ||
               caller.WaitForLine("Unable to make connection to system.", MonoNow()) < 0)) {
      ok = false;
      error = "dialing did not end as expected: " + caller.Output();
    }
    if (!ok) {
      bench::Fail(state, figure, kCpuGoal, error);
      return;
    }
    state.SetIterationTime(w.wall);
  }
  state.counters["cpu_share_pct"] = w.share * 100;
  state.counters["main_flow_pct"] = w.main_share * 100;
  bench::Publish(state, Row(figure, Measured(w, " (10 pauses, 10 dials)"), kCpuGoal,
                            Verdict(w.share < kGoalCpuShare, "")));
}

// Time from a byte written to the far end of COM1's line to PortReadChar
// handing it over, with the main flow waiting in machine::Idle meanwhile.
// `fifo`: the 16550A's FIFO on, as palvo opens the port (trigger level 14,
// so a lone byte waits for the chip's character time-out of four character
// times); off, every byte interrupts at once.
//
// Every other byte goes instead to the machine's own version of the same
// path: a thread blocked in poll() on a socket that passes the byte on
// through an eventfd to the main flow blocked in poll() with the same 5 ms
// limit. Interleaved, both meet the same load on the machine, so the
// machine's share of the time (scheduling, wake-ups) shows beside PALVO's.
struct Reactions {
  std::vector<double> palvo, machine;
};

Reactions ReactionTimes(bool fifo, int samples, std::string* error) {
  machine::SetClock(nullptr);
  testkit::RemoveLines();
  int line[2], bare[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bare) != 0) {
    *error = "socketpair failed";
    return {};
  }
  testkit::AttachLine(1, machine::MakeFdLine(line[0]), fifo);

  // The bare path: relay thread and eventfd.
  int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<int> relayed{0};
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    while (!stop.load()) {
      pollfd p{bare[0], POLLIN, 0};
      poll(&p, 1, 20);
      uint8_t byte;
      if (recv(bare[0], &byte, 1, MSG_DONTWAIT) == 1) {
        relayed.fetch_add(1);
        uint64_t one = 1;
        ssize_t w = write(event, &one, sizeof one);
        (void)w;
      }
    }
  });

  std::vector<std::atomic<double>> sent(static_cast<size_t>(samples));
  std::atomic<int> taken{0};
  std::thread writer([&] {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gap_us(2000, 8000);
    for (int i = 0; i < samples && !stop.load(); ++i) {
      // One byte at a time, each after the previous one has been taken and
      // a pause in which the reader has gone back to waiting.
      int seen = taken.load();
      while (seen < i && !stop.load()) {
        taken.wait(seen);
        seen = taken.load();
      }
      timespec pause{0, gap_us(rng) * 1000L};
      nanosleep(&pause, nullptr);
      uint8_t byte = static_cast<uint8_t>(i);
      sent[static_cast<size_t>(i)].store(MonoNow());
      if (send(i % 2 == 0 ? line[1] : bare[1], &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  });

  Reactions r;
  int bare_seen = 0;
  uint8_t ch = 0;
  for (int i = 0; i < samples && error->empty(); ++i) {
    const bool through_palvo = i % 2 == 0;
    const double give_up = MonoNow() + 5;
    for (;;) {
      if (through_palvo) {
        if (PortReadChar(1, ch)) break;
        machine::Idle();
      } else {
        if (relayed.load() > bare_seen) {
          ++bare_seen;
          break;
        }
        pollfd p{event, POLLIN, 0};
        poll(&p, 1, static_cast<int>(machine::kIdleQuantum * 1000));
        uint64_t drained;
        while (read(event, &drained, sizeof drained) == sizeof drained) {
        }
      }
      if (MonoNow() > give_up) {
        *error = "a byte was lost";
        break;
      }
    }
    if (!error->empty()) break;
    double delay = MonoNow() - sent[static_cast<size_t>(i)].load();
    (through_palvo ? r.palvo : r.machine).push_back(delay);
    taken.store(i + 1);
    taken.notify_one();
  }
  stop.store(true);
  taken.store(samples);
  taken.notify_one();
  writer.join();
  relay.join();
  testkit::RemoveLines();
  for (int fd : {line[1], bare[0], bare[1], event}) close(fd);
  return r;
}

std::string Ms(double seconds) { return Fixed(seconds * 1e3, 3) + " ms"; }

std::string Spread(const std::vector<double>& t) {
  return "median " + Ms(bench::Median(t)) + ", 99th " + Ms(bench::Percentile(t, 0.99)) + ", max " +
         Ms(*std::max_element(t.begin(), t.end()));
}

void BM_ByteReaction(benchmark::State& state) {
  const bool fifo = state.range(0) != 0;
  const std::string figure = fifo ? "Reaction to a byte, 16550A FIFO as palvo opens it (trigger 14, 38400 bit/s)"
                                  : "Reaction to a byte, port without FIFO (an interrupt per byte)";
  const int samples = 1600;  // half through PALVO, half through the bare path
  Reactions r;
  std::string error;
  for (auto _ : state) {
    r = ReactionTimes(fifo, samples, &error);
    if (!error.empty()) {
      bench::Fail(state, figure, "within 1 ms", error);
      return;
    }
    double total = 0;
    for (double t : r.palvo) total += t;
    state.SetIterationTime(total);
  }
  const double p99 = bench::Percentile(r.palvo, 0.99);
  const double machine_p99 = bench::Percentile(r.machine, 0.99);
  state.counters["p50_ms"] = bench::Median(r.palvo) * 1e3;
  state.counters["p99_ms"] = p99 * 1e3;
  state.counters["max_ms"] = *std::max_element(r.palvo.begin(), r.palvo.end()) * 1e3;
  state.counters["machine_p50_ms"] = bench::Median(r.machine) * 1e3;
  state.counters["machine_p99_ms"] = machine_p99 * 1e3;
  const std::string measured = Spread(r.palvo) + " over " + std::to_string(r.palvo.size()) +
                               " bytes; the machine's bare two-thread wake-up: " + Spread(r.machine);
  // When the machine itself is slower than the goal (other work on it), what
  // PALVO adds to the machine's own wake-up in the same run is judged.
  auto judge = [&](double own_p99, const std::string& what) {
    const double added = own_p99 - machine_p99;
    if (own_p99 <= kGoalReaction) return Verdict(true, what.empty() ? "" : what + " " + Ms(own_p99));
    return Verdict(added <= kGoalReaction, (what.empty() ? "99th percentile " : what + " ") + Ms(own_p99) +
                                               "; the machine's own 99th is " + Ms(machine_p99) +
                                               ", so PALVO adds " + Ms(added));
  };
  if (!fifo) {
    bench::Publish(state, Row(figure, measured, "within 1 ms (99th percentile)", judge(p99, "")));
    return;
  }
  // 38400 bit/s, 8N1: ten bits a character; the time-out is four of them.
  const double chip_timeout = 4 * 10 / 38400.0;
  state.counters["chip_timeout_ms"] = chip_timeout * 1e3;
  bench::Publish(state, Row(figure, measured,
                            "within 1 ms beyond the chip's own time-out for a lone byte (" + Ms(chip_timeout) + ")",
                            judge(p99 - chip_timeout, "99th percentile beyond the time-out")));
}

BENCHMARK(BM_HostListening)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallerWaitsForLateModem)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallerDialPauses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ByteReaction)->ArgName("fifo")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
