// One process of a session killed at a fixed point, then a clean session:
// every packet is in the other side's MAILIN exactly once, every packet sent
// is retired, and nothing is left in MAILWORK but the transfer program's
// record. Each side has packets for the other, one of them large, and the
// caller requests a file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "proxy_line.h"
#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A phone line with a delay and a rate, each way: slow enough that the
// points where a process is killed are seen while they last.
class SlowLine {
 public:
  SlowLine(int host_port, double delay, double bytes_per_second)
      : host_port_(host_port), delay_(delay), rate_(bytes_per_second) {
    listen_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowLine() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  struct Way {
    int from, to;
    std::deque<Chunk> queue;
    double budget = 0;
  };

  void Run() {
    int caller = -1, host = -1;
    if (!AnswerAndDialHost(listen_, host_port_, stop_, &caller, &host)) return;
    Way ways[2] = {{caller, host, {}, 0}, {host, caller, {}, 0}};
    auto last = Clock::now();
    bool open = true;
    while (!stop_ && (open || !ways[0].queue.empty() || !ways[1].queue.empty())) {
      pollfd fds[2] = {{caller, static_cast<short>(open ? POLLIN : 0), 0}, {host, static_cast<short>(open ? POLLIN : 0), 0}};
      // Fine steps only while something is on its way; else wait for bytes.
      const bool carrying = !ways[0].queue.empty() || !ways[1].queue.empty();
      poll(fds, 2, carrying ? 1 : 100);
      const auto now = Clock::now();
      const double dt = std::chrono::duration<double>(now - last).count();
      last = now;
      for (int w = 0; w < 2; ++w) {
        Way& way = ways[w];
        if (open && (fds[w].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          const ssize_t n = read(way.from, buf, sizeof buf);
          if (n <= 0) open = false;  // a hang-up: what is on its way still arrives
          else way.queue.push_back({now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_)), std::string(buf, static_cast<size_t>(n))});
        }
        way.budget = std::min(way.budget + dt * rate_, rate_ / 10);
        while (!way.queue.empty() && way.queue.front().due <= now && way.budget >= 1) {
          Chunk& c = way.queue.front();
          const size_t take = std::min(c.bytes.size(), static_cast<size_t>(way.budget));
          const ssize_t sent = send(way.to, c.bytes.data(), take, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) way.queue.clear();  // that end is gone
          if (sent <= 0) break;
          way.budget -= static_cast<double>(sent);
          c.bytes.erase(0, static_cast<size_t>(sent));
          if (c.bytes.empty()) way.queue.pop_front();
        }
      }
    }
    HangUpBoth(caller, host);
  }

  int listen_ = -1, port_ = 0, host_port_;
  double delay_, rate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Data(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + i / 251);
  return s;
}

enum class Victim { CallerPalvo, CallerHslink, HostPalvo, HostHslink };

struct KillPoint {
  const char* name;
  Victim victim;
  // Whether the point has come: looks at the two nodes' files.
  std::function<bool(class Crash&)> reached;
  // Or, for a point too short to be seen from outside: the victim is
  // followed and killed as it is about to rename a file for the `nth` time
  // to a path with this in it.
  const char* rename_to = nullptr;
  int nth = 0;
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

class Crash : public TwoNodes, public ::testing::WithParamInterface<KillPoint> {
 public:
  using TwoNodes::Caller;
  using TwoNodes::Exists;
  using TwoNodes::Host;
  // Size of the hidden partial file in a node's MAILWORK (0: none).
  size_t Partial(const std::string& mailwork) {
    size_t held = 0;
    for (const auto& name : ListState(mailwork)) {
      if (name.rfind(hslink::kPartialPrefix, 0) != 0) continue;
      std::error_code gone;  // a partial may get its final name meanwhile
      const auto size = fs::file_size(mailwork + "/.palvo/" + name, gone);
      if (!gone) held = std::max<size_t>(held, size);
    }
    return held;
  }
  bool LogHas(const std::string& log, const std::string& piece) {
    return Read(log).find(piece) != std::string::npos;
  }

 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    packets_for_host_ = {{"G0001002.100", ""},
                         {"G0002002.100", Data(3000, 1)},
                         {"G0003002.100", Data(kBig, 2)},
                         {"B0004002.100", Data(10000, 3)}};
    // Many small packets too: their filing takes long enough to be caught in it.
    for (int i = 0; i < kSmallPackets; ++i) {
      char name[16];
      snprintf(name, sizeof name, "G0%03d002.100", 100 + i);
      packets_for_host_[name] = Data(100 + i, 10 + i);
    }
    packets_for_caller_ = {{"G0005001.100", Data(kHostBig, 4)}, {"G0006001.100", Data(2000, 5)}};
    for (const auto& [name, data] : packets_for_host_) Write(Caller("MAILOUT/" + name), data);
    for (const auto& [name, data] : packets_for_caller_) Write(Host("MAILOUT/" + name), data);
    Write(Caller("MAILOUT/R0001002.100"), "NODELIST.ZIP\r\n");
    Write(Host("MAILOUT/FILEOUT/NODELIST.ZIP"), Data(50000, 6));
  }

  // The process to kill now, 0 while there is none.
  int VictimPid(Victim v, const BackgroundProcess& caller) {
    std::vector<int> found;
    switch (v) {
      case Victim::CallerPalvo:
        return caller.pid();
      case Victim::CallerHslink:
        found = DescendantsNamed(caller.pid(), "hslink");
        break;
      case Victim::HostPalvo:
        found = DescendantsNamed(host_->pid(), "palvo");
        break;
      case Victim::HostHslink:
        found = DescendantsNamed(host_->pid(), "hslink");
        break;
    }
    return found.empty() ? 0 : found.front();
  }

  static std::map<std::string, int> Contents(const std::string& dir) {
    std::map<std::string, int> got;
    for (const auto& name : List(dir))
      if (name[0] != '.') ++got[Read(dir + "/" + name)];
    return got;
  }
  static std::map<std::string, int> Expected(const std::map<std::string, std::string>& packets) {
    std::map<std::string, int> want;
    for (const auto& [name, data] : packets) ++want[data];
    return want;
  }
  static std::vector<std::string> Retired(const std::map<std::string, std::string>& packets) {
    std::vector<std::string> names;
    for (const auto& [name, data] : packets) names.push_back(name.substr(0, 1) + "1" + name.substr(2));
    std::sort(names.begin(), names.end());
    return names;
  }
  // What may stay in MAILWORK after the clean session: the transfer
  // program's record and the note of files reported as left there, both in
  // its state directory.
  static void ExpectOnlyBookkeeping(const std::string& mailwork) {
    EXPECT_EQ(List(mailwork), std::vector<std::string>{}) << mailwork;
    for (const auto& name : ListState(mailwork))
      EXPECT_TRUE(name == kReportedListName) << mailwork << ": " << name;
  }

  static constexpr int kSmallPackets = 40;
  static constexpr size_t kBig = 1 << 20;
  static constexpr size_t kHostBig = 600000;
  std::map<std::string, std::string> packets_for_host_, packets_for_caller_;
};

TEST_P(Crash, EveryPacketArrivesExactlyOnceAfterTheNextCleanCall) {
  const KillPoint& point = GetParam();
  StartHost(1, 2);
  {
    // About 400 KB/s each way with 100 ms delay: the large packets take a
    // few seconds, a result comes back a fifth of a second after its file.
    SlowLine line(port_, 0.1, 400000);
    WritePhoneBook(line.port());
    ProcessOptions o = CallerOptions();
    BackgroundProcess caller({bin_ + "/palvo", "100/002"}, o);
    const auto limit = Clock::now() + std::chrono::seconds(60);
    int killed = 0;
    while (Clock::now() < limit && killed == 0) {
      caller.Output();  // keep its console flowing
      if (point.rename_to) {
        const int pid = VictimPid(point.victim, caller);
        if (pid > 0) {
          // Followed on a thread of its own; the outputs keep flowing meanwhile.
          std::atomic<int> done{-1};
          std::thread tracer([&] { done = KillAtRename(pid, point.rename_to, point.nth, 60) ? 1 : 0; });
          while (done < 0) {
            caller.Output();
            host_->Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          tracer.join();
          killed = done == 1 ? pid : -1;
        }
      } else if (point.reached(*this)) {
        const int pid = VictimPid(point.victim, caller);
        if (pid > 0 && kill(pid, SIGKILL) == 0) killed = pid;
      }
      if (killed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(killed, 0) << point.name << ": not killed at its point\n" << caller.Output() << host_->Output();
    int code = -1;
    EXPECT_TRUE(caller.Wait(120, &code)) << caller.Output();
  }
  ASSERT_TRUE(AwaitHostCalls(1, 120)) << host_->Output();
  if (point.rename_to) {
    // Stopped in the middle of filing: what it moved before is there.
    const bool host = point.victim == Victim::HostPalvo;
    const size_t moved = List(host ? Host("MAILIN") : Caller("MAILIN")).size() +
                         List(host ? Host("MAILIN/FILEIN") : Caller("MAILIN/FILEIN")).size();
    EXPECT_EQ(moved, static_cast<size_t>(point.nth - 1));
  }

  // The clean call on a direct line.
  WritePhoneBook();
  ProcessResult clean = CallHost();
  EXPECT_TRUE(clean.exit_code == 0 || clean.exit_code == 2) << clean.output;
  std::string host_out = WaitHost(120);

  EXPECT_EQ(Contents(Host("MAILIN")), Expected(packets_for_host_)) << clean.output << host_out;
  EXPECT_EQ(Contents(Caller("MAILIN")), Expected(packets_for_caller_)) << clean.output << host_out;
  std::vector<std::string> caller_out = List(Caller("MAILOUT"));
  caller_out.erase(std::remove(caller_out.begin(), caller_out.end(), "R0001002.100"), caller_out.end());
  EXPECT_EQ(caller_out, Retired(packets_for_host_));
  EXPECT_EQ(List(Host("MAILOUT")), Retired(packets_for_caller_));
  // The requested file: there once, or not yet (its request list went with
  // the first call's log), never twice.
  const auto filein = List(Caller("MAILIN/FILEIN"));
  EXPECT_LE(filein.size(), 1u);
  if (!filein.empty()) {
    EXPECT_EQ(filein[0], "NODELIST.ZIP");
  }
  ExpectOnlyBookkeeping(Caller("MAILWORK"));
  ExpectOnlyBookkeeping(Host("MAILWORK"));
}

// The kill points: each process in each phase.
const KillPoint kPoints[] = {
    {"HandshakeHostPalvo", Victim::HostPalvo,
     [](Crash& t) { return t.LogHas(t.Host("MAILER/PALVO.LOG"), "INCOMING PALVO CALL"); }},
    {"HandshakeCallerPalvo", Victim::CallerPalvo,
     [](Crash& t) { return t.LogHas(t.Host("MAILER/PALVO.LOG"), "INCOMING PALVO CALL"); }},
    {"TransferStartCallerHslink", Victim::CallerHslink, [](Crash&) { return true; }},
    {"TransferStartHostHslink", Victim::HostHslink, [](Crash&) { return true; }},
    {"LargeFileHalfwayHostHslink", Victim::HostHslink,
     [](Crash& t) { return t.Partial(t.Host("MAILWORK")) >= (1 << 19); }},
    {"LargeFileHalfwayCallerPalvo", Victim::CallerPalvo,
     [](Crash& t) { return t.Partial(t.Host("MAILWORK")) >= (1 << 19); }},
    {"LargeFileHalfwayHostPalvo", Victim::HostPalvo,
     [](Crash& t) { return t.Partial(t.Caller("MAILWORK")) >= 300000; }},
    {"LargeFileHalfwayCallerHslink", Victim::CallerHslink,
     [](Crash& t) { return t.Partial(t.Caller("MAILWORK")) >= 300000; }},
    // The receiver has stored the file; its result is still on the line.
    {"StoredBeforeResultCallerHslink", Victim::CallerHslink,
     [](Crash& t) { return t.Exists(t.Host("MAILWORK/G0003002.100")); }},
    {"StoredBeforeResultHostHslink", Victim::HostHslink,
     [](Crash& t) { return t.Exists(t.Caller("MAILWORK/G0005001.100")); }},
    {"StoredBeforeResultCallerPalvo", Victim::CallerPalvo,
     [](Crash& t) { return t.Exists(t.Host("MAILWORK/G0003002.100")); }},
    // Filing what arrived: killed as it moves the 10th packet into MAILIN
    // (the host) or the 2nd (the caller).
    {"LogProcessingHostPalvo", Victim::HostPalvo, nullptr, "/host/MAILIN/", 10},
    {"LogProcessingCallerPalvo", Victim::CallerPalvo, nullptr, "/caller/MAILIN/", 2},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, Crash, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
