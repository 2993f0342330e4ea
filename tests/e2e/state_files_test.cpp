// After a call MAILWORK holds the packets and one hidden directory of state
// files; a live claim an earlier version left in MAILWORK itself is moved
// there and still honoured; and a DOS program sees that directory as one
// directory, so DEL *.* in MAILWORK takes the packets and leaves the state.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "machine/dos/state_files.h"
#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDosbox[] = "/usr/bin/dosbox";
// Seconds a DOSBox run of two DIRs and a DEL may take before it is stopped.
constexpr int kDosboxSeconds = 60;
// A DIR line begins with the 8.3 name as "NAME     EXT".
constexpr size_t kNameColumns = 12;

class StateFiles : public TwoNodes {
 protected:
  // Every entry of a directory, dot-files and directories included.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs `commands` in DOSBox, headless, with drive C: at `drive`; false when
  // it could not be run.
  bool RunInDosbox(const std::string& drive, const std::vector<std::string>& commands) {
    const std::string conf = root_ + "/dosbox.conf";
    std::string text = "[sdl]\nfullscreen=false\noutput=surface\n[mixer]\nnosound=true\n[autoexec]\n";
    text += "MOUNT C \"" + drive + "\" >NUL\n";
    for (const std::string& c : commands) text += c + "\n";
    text += "EXIT\n";
    Write(conf, text);
    fs::create_directories(root_ + "/dosbox-home");
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + root_ + "/dosbox-home' SDL_VIDEODRIVER=dummy " +
                            "SDL_AUDIODRIVER=dummy timeout " + std::to_string(kDosboxSeconds) + " " + kDosbox +
                            " -conf '" + conf + "' -exit >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // The entries of a DIR listing (its lines of a name and "<DIR>" or a size).
  static std::vector<std::string> Listed(const std::string& dir_output) {
    std::vector<std::string> entries;
    for (std::string line : SplitLines(dir_output)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == ' ' || line.rfind("Directory of", 0) == 0) continue;
      // The name and extension fill the first kNameColumns columns.
      std::string name = line.substr(0, kNameColumns);
      name.erase(name.find_last_not_of(' ') + 1);
      entries.push_back(name + (line.find("<DIR>") != std::string::npos ? " <DIR>" : ""));
    }
    return entries;
  }
};

TEST_F(StateFiles, MailworkHoldsPacketsAndOneDirectoryForDos) {
  Write(Caller("MAILOUT/G0001002.100"), "a packet for the host");
  // Another session of the host, still running, claimed G0009001.100 under
  // an earlier version: its claim in MAILWORK itself, its lock held.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const std::string claim = std::string(machine::dos::kClaimPrefix) + std::to_string(now.tv_sec) + ".000000000-" +
                            std::to_string(getpid()) + "-1";
  Write(Host("MAILWORK/" + claim), "G0009001.100\n");
  Write(Host("MAILWORK/G0009001.100"), "the other session's packet");
  const int held = open(Host("MAILWORK/" + claim).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  StartHost();
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  std::string host_out = WaitHost();
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), "a packet for the host");

  // The claimed packet stays for its session; every state file is in ".palvo".
  EXPECT_EQ(Entries(Host("MAILWORK")), (std::vector<std::string>{".palvo", "G0009001.100"})) << host_out;
  EXPECT_EQ(Entries(Caller("MAILWORK")), (std::vector<std::string>{".palvo"}));
  const std::vector<std::string> state = Entries(Host("MAILWORK/.palvo"));
  EXPECT_NE(std::find(state.begin(), state.end(), claim), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), std::string(machine::dos::kHslinkRecordName)), state.end());
  close(held);

  if (access(kDosbox, X_OK) != 0) GTEST_SKIP() << "the DOS view needs DOSBox (Debian's dosbox)";
  ASSERT_TRUE(RunInDosbox(Host(""), {"DIR C:\\MAILWORK > C:\\BEFORE.TXT", "DEL C:\\MAILWORK\\*.*",
                                     "DIR C:\\MAILWORK > C:\\AFTER.TXT"}));
  // DOSBox shows the state directory under one mangled name.
  const std::vector<std::string> before = Listed(Read(Host("BEFORE.TXT")));
  ASSERT_EQ(before.size(), 4u) << Read(Host("BEFORE.TXT"));
  EXPECT_EQ(before[0], ". <DIR>");
  EXPECT_EQ(before[1], ".. <DIR>");
  EXPECT_NE(before[2].find(" <DIR>"), std::string::npos) << before[2];
  EXPECT_EQ(before[3], "G0009001 100");
  EXPECT_EQ(Listed(Read(Host("AFTER.TXT"))), (std::vector<std::string>{". <DIR>", ".. <DIR>", before[2]}));
  EXPECT_EQ(Entries(Host("MAILWORK")), (std::vector<std::string>{".palvo"}));
  EXPECT_EQ(Entries(Host("MAILWORK/.palvo")), state);
}

}  // namespace
