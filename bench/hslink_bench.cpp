// Speed of the transfer program: both directions at once on a loopback
// socket pair and on simulated 2400, 9600 and 38400 bit/s lines with 50 ms
// of delay, without and with 32 KiB buffered in the line, and one-way ZMODEM
// (lrzsz's sz and rz) on the same machine for comparison.
//
//   hslink_bench [loopback] [files] [slow] [noisy] [--slow-scale X] [--big-mib N] [--rounds N]
//                [--noisy-cells TEXT]   (only the noisy cells whose name, "9600 BER 1e-5", holds TEXT)
//                [--slow-cells TEXT]    (only the slow lines whose name, "2400 bit/s 32768 buffered", holds TEXT)
//                [--noisy-runs hslink|both]  (a noisy cell without ZMODEM, or only hslink each way at once)
// With no section named, all run. Loopback and files take N pairs (9) of
// runs in turn, the transfer program's and ZMODEM's. The slow lines run side by side and take
// about three and a half minutes; --slow-scale shrinks or grows their files.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "host_files.h"
#include "linesim.h"
#include "machine/runtime/runtime.h"
#include "temp_dir.h"

namespace {

std::string g_bin;

void Sh(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// Starts a program with `line` as descriptor 3 (hslink) or as its standard
// input and output (sz, rz).
pid_t Spawn(const std::vector<std::string>& argv, int line, bool stdio, const std::string& drive,
            const std::string& cwd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdio) {
    dup2(line, 0);
    dup2(line, 1);
  } else {
    dup2(line, 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
  }
  if (!getenv("HSLINK_TRACE")) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  setenv("PALVO_COM1", "fd:3", 1);
  setenv("PALVO_DRIVE_C", drive.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool HaveZmodem() { return system("command -v sz >/dev/null 2>&1 && command -v rz >/dev/null 2>&1") == 0; }

// A node directory: OUT with the files, a list, IN for arrivals.
struct Node {
  std::string root, side;
  std::vector<std::string> files;
};

void MakeNode(Node* n, const std::string& root, const std::string& side, size_t count, size_t size, unsigned seed) {
  n->root = root;
  n->side = side;
  Sh("mkdir -p " + root + "/" + side + "OUT " + root + "/" + side + "IN");
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "F%07zu.DAT", i);
    testkit::WriteWholeFile(root + "/" + side + "OUT/" + name, testkit::Pattern(size, seed + static_cast<unsigned>(i)));
    n->files.push_back(name);
    list += "C:\\" + side + "OUT\\" + name + "\r\n";
  }
  std::ofstream(root + "/" + side + ".LST", std::ios::binary) << list;
}

std::vector<std::string> HslinkArgs(const Node& n, bool send) {
  std::vector<std::string> a = {g_bin + "/hslink", "-p1"};
  if (send) a.push_back("@C:\\" + n.side + ".LST");
  a.push_back("-uC:\\" + n.side + "IN");
  a.push_back("-s4096");
  a.push_back("-o");
  a.push_back("-lfC:\\" + n.side + ".LOG");
  return a;
}

// Compared in this process: a `cmp` per file took most of a round's time
// with thousands of files.
bool SameFiles(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    struct stat st;
    if (stat((to + "/" + n).c_str(), &st) != 0) return false;
    if (testkit::ReadWholeFile(from + "/" + n) != testkit::ReadWholeFile(to + "/" + n)) return false;
  }
  return true;
}

// Both ends of hslink on two descriptors; returns seconds until both ended.
double ChildCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double RunHslinkPair(const std::string& root, int fa, int fb, bool a_sends, bool b_sends, const Node& a,
                     const Node& b) {
  const double cpu0 = ChildCpu();
  const double t0 = machine::SteadySeconds();
  const pid_t pa = Spawn(HslinkArgs(a, a_sends), fa, false, root, "");
  const pid_t pb = Spawn(HslinkArgs(b, b_sends), fb, false, root, "");
  close(fa);
  close(fb);
  const int ra = Wait(pa), rb = Wait(pb);
  const double t = machine::SteadySeconds() - t0;
  printf("  (hslink pair: %.3f s wall, %.3f s processor)\n", t, ChildCpu() - cpu0);
  if (ra != 0 || rb != 0) printf("  (exit codes %d and %d)\n", ra, rb);
  return t;
}

double RunZmodem(const std::string& src_dir, const std::vector<std::string>& names, const std::string& dst_dir) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<std::string> sz = {"sz", "-q", "-b"};
  for (const auto& n : names) sz.push_back(src_dir + "/" + n);
  const double t0 = machine::SteadySeconds();
  const pid_t r = Spawn({"rz", "-q", "-b", "-y"}, sv[1], true, "/", dst_dir);
  const pid_t s = Spawn(sz, sv[0], true, "/", "");
  close(sv[0]);
  close(sv[1]);
  Wait(s);
  Wait(r);
  return machine::SteadySeconds() - t0;
}

// Pairs of runs taken in turn: the machine is shared, so each figure is the
// median over the pairs, and the ratio the median of the pairs' ratios.
int g_rounds = 9;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& v) {
  char b[64];
  snprintf(b, sizeof b, "%.2f-%.2f", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  return b;
}

// Gives a run an empty receive directory and puts what is waiting to be
// written on the disk, so that no run pays for the data of the run before it
// (ZMODEM does not sync what it received; the transfer program does). What
// earlier runs received is moved aside, not removed: the disk discards freed
// blocks (`discard`), and ext4 passes over inodes freed moments ago, so a
// removal just before would slow the next run's syncs and creations; it all
// goes with the benchmark's directory at the end.
void Fresh(const std::string& dir) {
  static int n = 0;
  Sh("if [ -d " + dir + " ]; then mkdir -p " + dir + ".old && mv " + dir + " " + dir + ".old/" + std::to_string(n++) +
     "; fi; mkdir -p " + dir + " && sync");
}

// The disk's own floor for the loopback figure: both files written in 1 MiB
// steps at once, each synced (fdatasync) once at its end.
double DurableFloor(const std::string& a_path, const std::string& b_path, size_t size) {
  auto one = [size](const std::string& path) {
    std::vector<char> buf(1u << 20, 0x5a);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < size; done += buf.size())
      if (write(fd, buf.data(), std::min(buf.size(), size - done)) < 0) break;
    fdatasync(fd);
    close(fd);
  };
  const double t0 = machine::SteadySeconds();
  std::thread ta(one, a_path), tb(one, b_path);
  ta.join();
  tb.join();
  const double t = machine::SteadySeconds() - t0;
  unlink(a_path.c_str());
  unlink(b_path.c_str());
  return t;
}

void Loopback(size_t mib) {
  const size_t size = mib << 20;
  const testkit::TempDir temp("hslink-bench");
  const std::string& root = temp.path();
  Node a, b;
  MakeNode(&a, root, "A", 1, size, 1);
  MakeNode(&b, root, "B", 1, size, 2);
  const bool zmodem = HaveZmodem();
  std::vector<double> hs, zm, ratio, floor;
  bool ok = true;
  for (int r = 0; r < g_rounds; ++r) {
    Fresh(root + "/AIN");
    Fresh(root + "/BIN");
    floor.push_back(DurableFloor(root + "/AIN/FLOOR", root + "/BIN/FLOOR", size));
    Sh("sync");
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    hs.push_back(RunHslinkPair(root, sv[0], sv[1], true, true, a, b));
    ok = ok && SameFiles(root + "/AOUT", root + "/BIN", a.files) && SameFiles(root + "/BOUT", root + "/AIN", b.files);
    if (!zmodem) continue;
    Fresh(root + "/ZIN");
    zm.push_back(RunZmodem(root + "/AOUT", a.files, root + "/ZIN"));
    ratio.push_back(zm.back() / hs.back());  // rates each direction: size/hs against size/zm
  }
  const double t = Median(hs);
  const double rate = static_cast<double>(size) / t / 1048576.0;
  printf("loopback, %zu MiB each way at once: %.3f s, %.1f MiB/s each direction (median of %d runs)%s\n", mib, t, rate,
         g_rounds, ok ? "" : "  FILES DIFFER");
  printf("disk floor, the same two files written and synced at once, no transfer: %.3f s (median of %d runs)\n",
         Median(floor), g_rounds);
  if (zmodem) {
    const double z = Median(zm);
    const double zrate = static_cast<double>(size) / z / 1048576.0;
    printf("zmodem,   %zu MiB one way:          %.3f s, %.1f MiB/s (median of %d runs)\n", mib, z, zrate, g_rounds);
    printf("ratio hslink (each direction, both at once) / zmodem (one way), fsync kept, median of %d pairs taken in "
           "turn (pairs %s): %.2f  [goal >= 2]\n",
           g_rounds, Spread(ratio).c_str(), Median(ratio));
  } else {
    printf("ZMODEM comparison skipped: sz and rz (lrzsz) are not installed\n");
  }
}

// Bytes on the wire between consecutive files: a second run through the
// line simulator at full speed, which counts what it carries; the payload
// is taken off and the rest shared out over the files.
double BytesBetweenFiles(const std::string& root, const Node& a, const Node& b, size_t count, size_t size) {
  hslink::LineSimConfig cfg;
  hslink::LineSim sim(cfg);
  Fresh(root + "/BIN");
  RunHslinkPair(root, dup(sim.end_a()), dup(sim.end_b()), true, false, a, b);
  close(sim.end_a());
  close(sim.end_b());
  sim.Stop();
  return (static_cast<double>(sim.carried_ab()) - static_cast<double>(count * size)) / static_cast<double>(count);
}

void ManyFiles(size_t count, size_t size) {
  const testkit::TempDir temp("hslink-bench");
  const std::string& root = temp.path();
  Node a, b;
  MakeNode(&a, root, "A", count, size, 10);
  MakeNode(&b, root, "B", 0, 0, 0);
  const bool zmodem = HaveZmodem();
  std::vector<double> hs, zm, ratio;
  bool ok = true;
  for (int r = 0; r < g_rounds; ++r) {
    Fresh(root + "/BIN");
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    hs.push_back(RunHslinkPair(root, sv[0], sv[1], true, false, a, b));
    ok = ok && SameFiles(root + "/AOUT", root + "/BIN", a.files);
    if (!zmodem) continue;
    Fresh(root + "/ZIN");
    zm.push_back(RunZmodem(root + "/AOUT", a.files, root + "/ZIN"));
    ratio.push_back(zm.back() / hs.back());
  }
  printf("files, %zu of %zu bytes one way: hslink %.3f s (median of %d runs)%s\n", count, size, Median(hs), g_rounds,
         ok ? "" : "  FILES DIFFER");
  if (zmodem) {
    printf("files, %zu of %zu bytes one way: zmodem %.3f s; ratio zmodem time / hslink time, median of %d pairs taken "
           "in turn (pairs %s): %.2f  [goal >= 2]\n",
           count, size, Median(zm), g_rounds, Spread(ratio).c_str(), Median(ratio));
  } else {
    printf("ZMODEM comparison skipped: sz and rz (lrzsz) are not installed\n");
  }
  printf("files, %zu of %zu bytes one way: bytes on the wire between files: %.1f  [goal < 64]\n", count, size,
         BytesBetweenFiles(root, a, b, count, size));
}

// One slow line: both directions at once, `queue` bytes buffered in the
// line each way; the figure is each direction's payload rate against the
// line's, and the wire bytes against the payload.
struct SlowCase {
  double bits_per_second;
  size_t queue;
  size_t bytes;  // each way
};

void SlowLine(const SlowCase& c, unsigned seed) {
  const testkit::TempDir temp("hslink-bench");
  const std::string& root = temp.path();
  Node a, b;
  MakeNode(&a, root, "A", 1, c.bytes, seed);
  MakeNode(&b, root, "B", 1, c.bytes, seed + 1);
  const double rate = c.bits_per_second / 10;
  hslink::LineSimConfig cfg;
  cfg.a_to_b.rate = cfg.b_to_a.rate = rate;
  cfg.a_to_b.delay = cfg.b_to_a.delay = 0.05;
  cfg.a_to_b.queue = cfg.b_to_a.queue = c.queue;
  cfg.end_buffer = 4096;
  hslink::LineSim sim(cfg);
  const double t = RunHslinkPair(root, dup(sim.end_a()), dup(sim.end_b()), true, true, a, b);
  close(sim.end_a());
  close(sim.end_b());
  sim.Stop();
  const double each = static_cast<double>(c.bytes) / t;
  const double wire = static_cast<double>(std::max(sim.carried_ab(), sim.carried_ba())) / static_cast<double>(c.bytes);
  const bool ok = SameFiles(root + "/AOUT", root + "/BIN", a.files) && SameFiles(root + "/BOUT", root + "/AIN", b.files);
  printf("slow line %.0f bit/s, 50 ms each way, %zu bytes buffered in the line, %zu bytes each way at once: %.1f s, "
         "%.0f B/s each direction, wire bytes %.3f x payload = %.1f%% of %.0f  [goal >= 97%%]%s\n",
         c.bits_per_second, c.queue, c.bytes, t, each, wire, each / rate * 100, rate, ok ? "" : "  FILES DIFFER");
  fflush(stdout);
}

// Every slow line at once: each run is minutes of waiting and needs a sliver
// of a processor; their figures are printed as they end.
void SlowLines(double scale, const std::string& only) {
  const SlowCase cases[] = {
      {2400, 0, 40000}, {2400, 32768, 60000}, {9600, 0, 160000}, {9600, 32768, 200000},
      {38400, 0, 640000}, {38400, 32768, 800000},
  };
  std::vector<pid_t> runs;
  unsigned seed = 20;
  for (const SlowCase& c : cases) {
    const std::string name = std::to_string(static_cast<int>(c.bits_per_second)) + " bit/s " + std::to_string(c.queue) + " buffered";
    if (name.find(only) == std::string::npos) continue;
    SlowCase scaled = c;
    scaled.bytes = static_cast<size_t>(static_cast<double>(c.bytes) * scale);
    seed += 2;
    const pid_t pid = fork();
    if (pid == 0) {
      SlowLine(scaled, seed);
      _exit(0);
    }
    runs.push_back(pid);
  }
  for (pid_t pid : runs) Wait(pid);
}

// ---- noisy lines ---------------------------------------------------------------

// ZMODEM one way on two descriptors (sz on `fs`, rz on `fr`); seconds until
// both ended, or -1 when they did not within `cap`.
double RunZmodemOn(int fs, int fr, const std::string& src_dir, const std::vector<std::string>& names,
                   const std::string& dst_dir, double cap) {
  std::vector<std::string> sz = {"sz", "-q", "-b"};
  for (const auto& n : names) sz.push_back(src_dir + "/" + n);
  const double t0 = machine::SteadySeconds();
  const pid_t r = Spawn({"rz", "-q", "-b", "-y"}, fr, true, "/", dst_dir);
  const pid_t s = Spawn(sz, fs, true, "/", "");
  close(fs);
  close(fr);
  bool done = false;
  while (machine::SteadySeconds() - t0 < cap) {
    int st;
    if (waitpid(s, &st, WNOHANG) == s) {
      done = true;
      break;
    }
    usleep(100 * 1000);
  }
  if (!done) kill(s, SIGKILL);
  kill(r, SIGTERM);
  Wait(s);
  Wait(r);
  return done ? machine::SteadySeconds() - t0 : -1;
}

struct NoisyCase {
  double bits_per_second;
  const char* noise;
  uint64_t bit_error_every;  // 0: none
  uint64_t burst_every;      // 0: none
  double goal;               // share of the line's rate, each way at once
};

constexpr double kNoisyDelay = 0.02;       // seconds each way
constexpr double kNoisyLineSeconds = 150;  // the payload takes this long at the line's rate
constexpr double kNoisyOverhead = 35;      // bytes a data frame carries beyond its data on the wire
constexpr double kBurstLength = 110;       // mean of the simulator's 20 to 200 bytes

// The selective-repeat limit at the best payload b: b/(b+h) of each frame,
// which arrives with (1-e)^(8(b+h)), less what a burst takes (the frame or
// frames it meets) for bursts every `burst_every` bytes.
double NoisyLimit(const NoisyCase& c, double* best_b) {
  const double e = c.bit_error_every ? 1.0 / static_cast<double>(c.bit_error_every) : 0;
  double best = 0;
  *best_b = 0;
  for (double b = 16; b <= 65535; b += b < 1024 ? 1 : 16) {
    const double frame = b + kNoisyOverhead;
    double eff = b / frame * std::pow(1 - e, 8 * frame);
    if (c.burst_every) eff *= std::max(0.0, 1 - (frame + kBurstLength) / static_cast<double>(c.burst_every));
    if (eff > best) {
      best = eff;
      *best_b = b;
    }
  }
  return best;
}

hslink::LineSimConfig NoisyLine(const NoisyCase& c, unsigned seed) {
  hslink::LineSimConfig cfg;
  for (hslink::LineSimDirection* d : {&cfg.a_to_b, &cfg.b_to_a}) {
    d->rate = c.bits_per_second / 10;
    d->delay = kNoisyDelay;
    d->bit_error_every = c.bit_error_every;
    d->burst_every = c.burst_every;
    d->seed = seed++;
  }
  cfg.end_buffer = 4096;  // a serial port's buffer, not a socket's
  return cfg;
}

// Which runs a noisy cell makes (all by default; fewer while rules are tried).
enum class NoisyRuns { kAll, kHslink, kBoth };
NoisyRuns g_noisy_runs = NoisyRuns::kAll;

// One cell: hslink each way at once, hslink one way and ZMODEM one way, each
// on a simulated line of its own with the same figures, side by side.
void NoisyCell(const NoisyCase& c, unsigned seed) {
  const testkit::TempDir temp("hslink-bench");
  const std::string& root = temp.path();
  const double rate = c.bits_per_second / 10;
  const size_t bytes = static_cast<size_t>(rate * kNoisyLineSeconds);
  const double cap = 3 * kNoisyLineSeconds;
  double both = 0, one = 0, zm = -1, wire_ab = 0, wire_ba = 0;
  bool ok_both = true, ok_one = true;
  size_t zmodem_got = 0;
  std::thread both_run([&] {
    Node a, b;
    MakeNode(&a, root + "/both", "A", 1, bytes, seed);
    MakeNode(&b, root + "/both", "B", 1, bytes, seed + 1);
    hslink::LineSim sim(NoisyLine(c, seed));
    both = RunHslinkPair(root + "/both", dup(sim.end_a()), dup(sim.end_b()), true, true, a, b);
    close(sim.end_a());
    close(sim.end_b());
    sim.Stop();
    wire_ab = static_cast<double>(sim.carried_ab()) / static_cast<double>(bytes);
    wire_ba = static_cast<double>(sim.carried_ba()) / static_cast<double>(bytes);
    ok_both = SameFiles(root + "/both/AOUT", root + "/both/BIN", a.files) &&
              SameFiles(root + "/both/BOUT", root + "/both/AIN", b.files);
  });
  std::thread one_run([&] {
    if (g_noisy_runs == NoisyRuns::kBoth) return;
    Node a, b;
    MakeNode(&a, root + "/one", "A", 1, bytes, seed + 2);
    MakeNode(&b, root + "/one", "B", 0, 0, 0);
    hslink::LineSim sim(NoisyLine(c, seed + 10));
    one = RunHslinkPair(root + "/one", dup(sim.end_a()), dup(sim.end_b()), true, false, a, b);
    close(sim.end_a());
    close(sim.end_b());
    sim.Stop();
    ok_one = SameFiles(root + "/one/AOUT", root + "/one/BIN", a.files);
  });
  const bool zmodem = g_noisy_runs == NoisyRuns::kAll && HaveZmodem();
  std::thread zm_run([&] {
    if (!zmodem) return;
    Node a;
    MakeNode(&a, root + "/zm", "A", 1, bytes, seed + 3);
    Sh("mkdir -p " + root + "/zm/ZIN");
    hslink::LineSim sim(NoisyLine(c, seed + 20));
    zm = RunZmodemOn(dup(sim.end_a()), dup(sim.end_b()), root + "/zm/AOUT", a.files, root + "/zm/ZIN", cap);
    close(sim.end_a());
    close(sim.end_b());
    sim.Stop();
    struct stat st;
    if (stat((root + "/zm/ZIN/" + a.files[0]).c_str(), &st) == 0) zmodem_got = static_cast<size_t>(st.st_size);
    if (zm > 0 && !SameFiles(root + "/zm/AOUT", root + "/zm/ZIN", a.files)) zm = -1;
  });
  both_run.join();
  one_run.join();
  zm_run.join();
  const double e_both = static_cast<double>(bytes) / both / rate;
  const double e_one = static_cast<double>(bytes) / one / rate;
  // ZMODEM not done: what it moved in the time allowed.
  const double e_zm = zm > 0 ? static_cast<double>(bytes) / zm / rate : static_cast<double>(zmodem_got) / cap / rate;
  double best_b = 0;
  const double limit = NoisyLimit(c, &best_b);
  char zm_text[96];
  if (!zmodem)
    snprintf(zm_text, sizeof zm_text, g_noisy_runs == NoisyRuns::kAll ? "zmodem not installed" : "zmodem not run");
  else if (zm > 0)
    snprintf(zm_text, sizeof zm_text, "zmodem one way %.3f", e_zm);
  else
    snprintf(zm_text, sizeof zm_text, "zmodem one way not done in %.0f s (%zu of %zu bytes)", cap, zmodem_got, bytes);
  char one_text[48];
  if (g_noisy_runs == NoisyRuns::kBoth)
    snprintf(one_text, sizeof one_text, "not run");
  else
    snprintf(one_text, sizeof one_text, "%.3f", e_one);
  const std::string cell = "noisy line " + std::to_string(static_cast<int>(c.bits_per_second)) + " bit/s, " + c.noise +
                           ", 20 ms each way, " + std::to_string(bytes) + " bytes";
  const char* differ = ok_both && ok_one ? "" : "  FILES DIFFER";
  printf("%s, hslink each way at once (wire %.2f / %.2f x payload); hslink one way %s; %s; limit %.3f at b = %.0f: "
         "%.3f  [goal >= %.2f]%s\n",
         cell.c_str(), wire_ab, wire_ba, one_text, zm_text, limit, best_b, e_both, c.goal, differ);
  if (zmodem)
    printf("%s, hslink each way at once against zmodem one way: %.3f  [goal >= 1]\n", cell.c_str(), e_both / e_zm);
  if (c.bit_error_every == 0 && c.burst_every == 0)
    printf("%s, wire bytes per payload byte: %.3f  [goal < 1.03]\n", cell.c_str(), std::max(wire_ab, wire_ba));
  fflush(stdout);
}

// Every cell at once (or those whose name holds `only`): each needs a
// sliver of a processor and minutes of waiting.
void NoisyLines(const std::string& only) {
  const NoisyCase noises[] = {
      {0, "clean", 0, 0, 0.98},
      {0, "BER 1e-5", 100000, 0, 0.85},
      {0, "BER 1e-4", 10000, 0, 0.60},
      {0, "bursts of 20-200 bytes every ~16 KB on BER 1e-6", 1000000, 16384, 0.85},
  };
  std::vector<pid_t> runs;
  unsigned seed = 100;
  for (double bps : {9600.0, 38400.0, 115200.0}) {
    for (NoisyCase c : noises) {
      c.bits_per_second = bps;
      seed += 30;
      const std::string name = std::to_string(static_cast<int>(bps)) + " " + c.noise;
      if (!only.empty() && name.find(only) == std::string::npos) continue;
      const pid_t pid = fork();
      if (pid == 0) {
        NoisyCell(c, seed);
        _exit(0);
      }
      runs.push_back(pid);
    }
  }
  for (pid_t pid : runs) Wait(pid);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_bin = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  g_bin = g_bin.substr(0, g_bin.find_last_of('/'));
  std::set<std::string> parts;
  double slow_scale = 1;
  size_t big_mib = 32;
  std::string noisy_only;  // e.g. "9600 clean", "BER 1e-4"
  std::string slow_only;   // e.g. "2400 bit/s", "32768 buffered"

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--slow-scale" && i + 1 < argc) slow_scale = std::strtod(argv[++i], nullptr);
    else if (a == "--big-mib" && i + 1 < argc) big_mib = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) g_rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--noisy-cells" && i + 1 < argc) noisy_only = argv[++i];
    else if (a == "--slow-cells" && i + 1 < argc) slow_only = argv[++i];
    else if (a == "--noisy-runs" && i + 1 < argc) {
      const std::string runs = argv[++i];
      g_noisy_runs = runs == "both" ? NoisyRuns::kBoth : runs == "hslink" ? NoisyRuns::kHslink : NoisyRuns::kAll;
    }
    else parts.insert(a);
  }
  const bool all = parts.empty();
  if (all || parts.count("loopback")) Loopback(big_mib);
  if (all || parts.count("files")) {
    ManyFiles(1000, 2048);
    ManyFiles(5000, 100);
  }
  if (all || parts.count("slow")) SlowLines(slow_scale, slow_only);
  if (all || parts.count("noisy")) NoisyLines(noisy_only);
  return 0;
}
