// Thirty-two callers at once against one host on one mail drive: with
// thirty-two lines, a few of their calls killed in the middle of a transfer,
// then a clean call for those; and with eight lines, so that most of them
// hear BUSY and dial again.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "host_files.h"
#include "palvo_cnf.h"
#include "proxy_line.h"
#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

// Which process of a call is killed (SIGKILL).
enum class Victim { kCallerPalvo, kCallerHslink, kHostPalvo, kHostHslink };
struct Kill {
  int caller;
  Victim victim;
};
constexpr Kill kKills[] = {
    {5, Victim::kCallerPalvo}, {12, Victim::kCallerHslink}, {19, Victim::kHostPalvo}, {26, Victim::kHostHslink}};

// A killed call's line holds the caller's bytes after this many, so its large
// packet is still on its way when the host's partial file shows kSeen bytes
// (the host writes a fast line's data in units of 64 KiB).
constexpr size_t kHoldAfter = 200000;
constexpr size_t kSeen = 64 * 1024;
constexpr size_t kLargePacket = 400000;
constexpr double kWaitSeconds = 60;

std::string ExeOf(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/exe", ec).string();
}

bool HasEnv(const std::string& pid, const std::string& entry) {
  const std::string env = testkit::ReadWholeFile("/proc/" + pid + "/environ");
  for (size_t at = 0; at < env.size();) {
    const size_t end = env.find('\0', at);
    if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, entry) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

pid_t ParentOf(const std::string& pid) {
  const std::string stat = testkit::ReadWholeFile("/proc/" + pid + "/stat");
  // pid (comm) state ppid ...
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  return sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

// The first process found for which `match` holds; -1 if none.
template <typename Match>
pid_t FindProcess(Match match) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (match(pid)) return std::stoi(pid);
  }
  return -1;
}

// The process that has `path` open.
pid_t Holder(const std::string& path) {
  return FindProcess([&](const std::string& pid) {
    std::error_code ec;
    // A process may end while its descriptors are listed.
    for (fs::directory_iterator fd("/proc/" + pid + "/fd", ec), end; !ec && fd != end; fd.increment(ec))
      if (fs::read_symlink(fd->path(), ec).string() == path) return true;
    return false;
  });
}

class Load : public TwoNodes {
 protected:
  static constexpr int kCallers = 32;
  std::string CallerRoot(int i) const { return root_ + "/caller" + std::to_string(i) + "/"; }
  static std::string Address(int i) { return "100/0" + std::to_string(10 + i); }
  // The number a caller dials: killed calls go through a line of the test's.
  static std::string Phone(int i) { return Killed(i) ? "555-09" + std::to_string(10 + i) : "555-0002"; }
  static bool Killed(int i) {
    for (const Kill& k : kKills)
      if (k.caller == i) return true;
    return false;
  }
  static size_t LargeSize(int i) { return kLargePacket + 1000 * static_cast<size_t>(i); }
  // Caller i's directories and PALVO.CNF; its node line for the host's.
  std::string SetUpCaller(int i) {
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"})
      fs::create_directories(CallerRoot(i) + dir);
    const std::string password = "LOAD" + std::to_string(i);
    Write(CallerRoot(i) + "MAILER/PALVO.CNF",
          testkit::PalvoCnf({.own = Address(i), .nodes = {{"100/002", Phone(i), password}}}));
    return testkit::CnfNodeLine({Address(i), "555-00" + std::to_string(10 + i), password});
  }
  // Caller i's two packets for the host, whose names collide with every
  // other caller's in MAILIN.
  static std::vector<std::string> CallerPackets(int i) {
    return {"packet A of caller " + std::to_string(i) + std::string(1000 + 100 * i, '.'),
            "packet B of caller " + std::to_string(i) + std::string(5000, '#')};
  }
  // What a MAILIN holds, by contents.
  std::map<std::string, int> Filed(const std::string& mailin) {
    std::map<std::string, int> filed;
    for (const std::string& name : List(mailin)) ++filed[Read(mailin + "/" + name)];
    return filed;
  }
  // The host's number, and each killed caller's at `ports` (the host's when absent).
  void WritePhoneBook(const std::map<int, int>& ports) {
    std::string book = "# test phone book\n555-0002 127.0.0.1:" + std::to_string(port_) + "\n";
    for (const Kill& k : kKills) {
      const auto it = ports.find(k.caller);
      book += Phone(k.caller) + " 127.0.0.1:" + std::to_string(it == ports.end() ? port_ : it->second) + "\n";
    }
    Write(root_ + "/phonebook", book);
  }
  ProcessResult Call(int i) {
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + CallerRoot(i), "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + root_ + "/phonebook",
             "PATH=" + bin_ + ":/usr/bin:/bin"};
    o.unset = {"PALVO_COM1", "PALVO_COM2"};
    o.cwd = root_;
    o.timeout = kWaitSeconds;
    return RunProcess({bin_ + "/palvo", "100/002"}, o);
  }
  // Calls the host from every caller in `who` at once; their results by caller.
  std::map<int, ProcessResult> CallAtOnce(const std::vector<int>& who, const std::function<void()>& meanwhile) {
    std::map<int, ProcessResult> results;
    for (int i : who) results[i];
    std::vector<std::thread> threads;
    for (int i : who) threads.emplace_back([&, i] { results[i] = Call(i); });
    // The answering side's output is read all the while, or its pipe fills up.
    std::atomic<bool> calls_ended{false};
    std::thread reader([&] {
      std::string line;
      while (!calls_ended) host_->ReadLine(&line, 0.1);
    });
    meanwhile();
    for (auto& t : threads) t.join();
    calls_ended = true;
    reader.join();
    return results;
  }
  // The host's partial file of caller i's large packet, once it holds kSeen
  // bytes; "" when that does not come within kWaitSeconds.
  std::string AwaitPartial(int i) {
    char size_field[32];
    snprintf(size_field, sizeof size_field, "-%zx-", LargeSize(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : ListState(Host("MAILWORK"))) {
        std::error_code ec;
        const std::string path = Host("MAILWORK/.palvo/" + name);
        if (name.rfind(hslink::kPartialPrefix, 0) == 0 && name.find(size_field) != std::string::npos &&
            fs::file_size(path, ec) >= kSeen && !ec)
          return path;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
  }
  // Kills k's process while its large packet is half-way; false when the
  // point or the process was not found.
  bool KillMidway(const Kill& k) {
    const std::string partial = AwaitPartial(k.caller);
    if (partial.empty()) return false;
    const std::string drive = "PALVO_DRIVE_C=" + CallerRoot(k.caller);
    const pid_t caller_palvo =
        FindProcess([&](const std::string& pid) { return ExeOf(pid) == bin_ + "/palvo" && HasEnv(pid, drive); });
    const pid_t host_hslink = Holder(fs::canonical(partial).string());
    pid_t victim = -1;
    switch (k.victim) {
      case Victim::kCallerPalvo:
        victim = caller_palvo;
        break;
      case Victim::kCallerHslink:
        victim = FindProcess([&](const std::string& pid) {
          return ExeOf(pid) == bin_ + "/hslink" && ParentOf(pid) == caller_palvo;
        });
        break;
      case Victim::kHostHslink:
        victim = host_hslink;
        break;
      case Victim::kHostPalvo:
        victim = host_hslink > 0 ? ParentOf(std::to_string(host_hslink)) : -1;
        break;
    }
    return victim > 0 && caller_palvo > 0 && kill(victim, SIGKILL) == 0;
  }
};

TEST_F(Load, ThirtyTwoCallersSomeKilledMidwayEveryPacketFiledExactlyOnce) {
  // The host knows all callers; each caller has two packets whose names
  // collide with every other caller's in MAILIN, a killed caller one more,
  // large, whose name collides with a packet already there.
  std::string host_cnf = testkit::PalvoCnf({.own = "100/002", .nodes = {}});
  std::map<std::string, int> expected;  // packet contents -> count
  std::vector<int> all, killed;
  for (int i = 1; i <= kCallers; ++i) {
    all.push_back(i);
    if (Killed(i)) killed.push_back(i);
    host_cnf += SetUpCaller(i);
    std::vector<std::string> packets = CallerPackets(i);
    if (Killed(i)) {
      const std::string head = "packet C of caller " + std::to_string(i);
      packets.push_back(head + Big(LargeSize(i) - head.size()));
    }
    for (size_t n = 0; n < packets.size(); ++n) {
      Write(CallerRoot(i) + "MAILOUT/G000" + std::to_string(n + 1) + "002.100", packets[n]);
      ++expected[packets[n]];
    }
  }
  Write(Host("MAILER/PALVO.CNF"), host_cnf);
  Write(Host("MAILIN/G0003002.100"), "already there");
  ++expected["already there"];

  // Every caller at once; the killed ones through lines that hold.
  StartHost(kCallers, kCallers);
  std::map<int, std::unique_ptr<ProxyLine>> lines;
  std::map<int, int> ports;
  for (int i : killed) {
    lines[i] = std::make_unique<ProxyLine>(port_, kHoldAfter, ProxyLine::AtLimit::kHold);
    ports[i] = lines[i]->port();
  }
  WritePhoneBook(ports);
  auto first = CallAtOnce(all, [&] {
    for (const Kill& k : kKills) EXPECT_TRUE(KillMidway(k)) << "call of caller " << k.caller;
  });
  std::string host_out = WaitHost(kWaitSeconds);
  lines.clear();
  for (int i : all) {
    if (Killed(i)) continue;
    EXPECT_EQ(first[i].exit_code, 0) << first[i].output;
    EXPECT_EQ(List(CallerRoot(i) + "MAILOUT"), (std::vector<std::string>{"G1001002.100", "G1002002.100"})) << i;
  }
  // A killed call's large packet has not been retired.
  for (int i : killed) EXPECT_TRUE(Exists(CallerRoot(i) + "MAILOUT/G0003002.100")) << i << "\n" << first[i].output;

  // The clean calls of the killed ones.
  StartHost(static_cast<int>(killed.size()), static_cast<long>(killed.size()));
  WritePhoneBook({});
  auto second = CallAtOnce(killed, [] {});
  host_out += WaitHost(kWaitSeconds);

  for (int i : all) {
    std::vector<std::string> retired = {"G1001002.100", "G1002002.100"};
    if (Killed(i)) {
      EXPECT_EQ(second[i].exit_code, 0) << second[i].output;
      retired.push_back("G1003002.100");
    }
    EXPECT_EQ(List(CallerRoot(i) + "MAILOUT"), retired) << i;
    EXPECT_TRUE(List(CallerRoot(i) + "MAILIN").empty()) << i;
    EXPECT_TRUE(Contains(LogEntries(CallerRoot(i) + "MAILER/PALVO.LOG"), "END SESSION")) << i;
  }
  std::map<std::string, int> filed;
  for (const std::string& name : List(Host("MAILIN"))) {
    EXPECT_EQ(name.substr(0, 2), "G0");
    EXPECT_EQ(name.substr(5), "002.100");
    ++filed[Read(Host("MAILIN/" + name))];
  }
  EXPECT_EQ(filed.size(), expected.size());
  for (const auto& [content, count] : expected)
    EXPECT_EQ(filed[content], count) << content.substr(0, 24) << " (" << content.size() << " bytes)";
  // Nothing left in any MAILWORK, and every partial was taken up again.
  std::vector<std::string> work = {Host("MAILWORK")};
  for (int i : all) work.push_back(CallerRoot(i) + "MAILWORK");
  for (const std::string& dir : work) {
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{}) << dir;
    for (const std::string& name : ListState(dir)) EXPECT_NE(name.rfind(hslink::kPartialPrefix, 0), 0u) << dir << "/" << name;
  }
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  EXPECT_EQ(std::count(hlog.begin(), hlog.end(), "INCOMING PALVO CALL"), kCallers + std::ssize(killed));
  EXPECT_GE(std::count(hlog.begin(), hlog.end(), "END SESSION"), kCallers) << Read(Host("MAILER/PALVO.LOG"));
}

// Eight lines for thirty-two callers at once: a caller either gets a line
// and exchanges mail, or hears BUSY and dials again (none is dropped after
// CONNECT); one that has used up its eleven BUSY replies calls again later.
// In the end every packet, both ways, has arrived exactly once.
TEST_F(Load, ThirtyTwoCallersOnEightLinesAreAnsweredOrHearBusyAndRedial) {
  constexpr int kLines = 8;
  constexpr int kMaxRounds = 4;
  std::string host_cnf = testkit::PalvoCnf({.own = "100/002", .nodes = {}});
  std::map<std::string, int> to_host;
  std::vector<int> all;
  for (int i = 1; i <= kCallers; ++i) {
    all.push_back(i);
    host_cnf += SetUpCaller(i);
    const std::vector<std::string> packets = CallerPackets(i);
    for (size_t n = 0; n < packets.size(); ++n) {
      Write(CallerRoot(i) + "MAILOUT/G000" + std::to_string(n + 1) + "002.100", packets[n]);
      ++to_host[packets[n]];
    }
    // The host's packet for this caller: G<sequence><node>.<net>.
    Write(Host("MAILOUT/G0001" + Address(i).substr(4) + ".100"), "host's packet for caller " + std::to_string(i));
  }
  Write(Host("MAILER/PALVO.CNF"), host_cnf);
  StartHost(kLines, kCallers);
  WritePhoneBook({});

  std::vector<int> to_call = all;
  int busy_replies = 0;
  for (int round = 0; round < kMaxRounds && !to_call.empty(); ++round) {
    std::vector<int> again;
    for (auto& [i, result] : CallAtOnce(to_call, [] {})) {
      SCOPED_TRACE("caller " + std::to_string(i) + ", round " + std::to_string(round + 1));
      const bool gave_up = result.output.find("Unable to make connection to system.") != std::string::npos;
      EXPECT_EQ(result.exit_code, gave_up ? 0 : 2) << result.output;  // 2: the host's packet arrived
      EXPECT_EQ(result.output.find("Host has dropped carrier on us."), std::string::npos) << result.output;
      // Every reply to a dial is BUSY or the connection.
      for (const std::string& line : SplitLines(result.output)) {
        if (line.find("]  Busy=") == std::string::npos) continue;
        EXPECT_TRUE(line.rfind("[BUSY]  ", 0) == 0 || line.rfind("[CONNECT 38400]  ", 0) == 0) << line;
        busy_replies += line.rfind("[BUSY]  ", 0) == 0;
      }
      if (gave_up) again.push_back(i);
    }
    to_call = again;
  }
  EXPECT_TRUE(to_call.empty()) << to_call.size() << " callers never got a line";
  EXPECT_GT(busy_replies, 0) << "every caller got a line at once: nothing was tested";
  const std::string host_out = WaitHost(kWaitSeconds);
  EXPECT_EQ(host_out.find("dropped carrier"), std::string::npos) << host_out;

  EXPECT_EQ(Filed(Host("MAILIN")), to_host);
  std::vector<std::string> host_retired;
  for (int i : all) {
    SCOPED_TRACE("caller " + std::to_string(i));
    const auto log = LogEntries(CallerRoot(i) + "MAILER/PALVO.LOG");
    EXPECT_FALSE(Contains(log, "HOST DROPPED CARRIER"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "END SESSION"), 1);
    EXPECT_EQ(Filed(CallerRoot(i) + "MAILIN"), (std::map<std::string, int>{{"host's packet for caller " + std::to_string(i), 1}}));
    EXPECT_EQ(List(CallerRoot(i) + "MAILOUT"), (std::vector<std::string>{"G1001002.100", "G1002002.100"}));
    EXPECT_EQ(Leftovers(CallerRoot(i) + "MAILWORK"), std::vector<std::string>{});
    host_retired.push_back("G1001" + Address(i).substr(4) + ".100");
  }
  std::sort(host_retired.begin(), host_retired.end());
  EXPECT_EQ(List(Host("MAILOUT")), host_retired);
  EXPECT_EQ(Leftovers(Host("MAILWORK")), std::vector<std::string>{});
  const auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  EXPECT_EQ(std::count(hlog.begin(), hlog.end(), "INCOMING PALVO CALL"), kCallers);
}

}  // namespace
