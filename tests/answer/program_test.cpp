// palvo-answer as a program: real TCP callers, stand-in batch scripts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "answer_harness.h"

using answer_test::Caller;
using answer_test::Child;
using answer_test::ProcessExists;
using testkit::ReadWholeFile;
using answer_test::TempDir;
using answer_test::WaitForFileText;
using answer_test::WriteFile;

namespace {

const std::string kAnswer = std::string(PALVO_BIN_DIR) + "/palvo-answer";

// An output line without its "YYYY-MM-DD HH:MM:SS " stamp; a line without
// one is returned marked, so that the comparison fails.
std::string Unstamped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return "<no stamp> " + line;
  return m.suffix();
}

std::string Banner(int line) { return "\r\nPALVO answering line " + std::to_string(line) + "\r\n"; }

class AnswerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = dir_ / "node";
    answer_test::MakeDir(node_);
    WriteFile(node_ + "/PALVO.CNF", "1\n38400\nATZ\nATDT\nC:\n100/001\n");
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    WriteFile(path, "#!/bin/sh\n" + body, true);
    return path;
  }

  // Starts palvo-answer on a free port for `node_` as C:\NODE and waits
  // until it listens.
  void StartAnswerer(const std::string& script, std::vector<std::string> extra) {
    // The banner shows the test when a call has been taken.
    std::vector<std::string> args = {kAnswer, "--port", "0", "--home", node_, "--kvpath", "C:\\NODE",
                                     "--script", script, "--banner", "\\r\\nPALVO answering line {line}\\r\\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(answerer_.Start(args));
    std::string line = answerer_.NextLineWith("listening on 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << answerer_.Output();
    port_ = std::stoi(line.substr(line.find("127.0.0.1:") + 10));
  }

  TempDir dir_;
  std::string node_;
  Child answerer_;
  int port_ = 0;
};

TEST_F(AnswerProgramTest, GreetsFirstThenRunsTheScriptOnDescriptor3) {
  std::string script = Script("call.sh", R"(
printf 'ENV %s|%s|%s|%s\n' "$PALVO_COM1" "$KVPATH" "$PALVO_LINE" "$PALVO_CALLER" >&3
IFS= read -r reply <&3
printf 'ECHO %s\n' "$reply" >&3
if IFS= read -r x; then echo "stdin gave $x"; else echo "stdin empty"; fi
echo "on stderr" >&2
echo "logged by line $PALVO_LINE" >> "$1/LINE$PALVO_LINE/PALVO.LOG"
exit 3
)");
  StartAnswerer(script, {"--once", "--", node_});
  Caller caller;
  ASSERT_TRUE(caller.Dial(port_));
  // Nothing may come before the banner: the caller settles on its first byte.
  EXPECT_EQ(caller.ReadUntil(Banner(1)), Banner(1));
  std::string me = "127.0.0.1:" + std::to_string(caller.LocalPort());
  EXPECT_EQ(caller.ReadUntil("\n"), "ENV fd:3|C:\\NODE\\LINE1|1|" + me + "\n");
  caller.Send("hello; $(rm -rf /) world\n");
  EXPECT_EQ(caller.ReadUntil("\n"), "ECHO hello; $(rm -rf /) world\n");
  EXPECT_TRUE(caller.WaitForHangUp()) << "the call was not hung up after the script ended";

  EXPECT_EQ(Unstamped(answerer_.NextLineWith("line 1: call from " + me)), "palvo-answer: line 1: call from " + me);
  EXPECT_EQ(Unstamped(answerer_.NextLineWith("stdin")), "[line 1] stdin empty");
  EXPECT_EQ(Unstamped(answerer_.NextLineWith("stderr")), "[line 1] on stderr");
  EXPECT_EQ(Unstamped(answerer_.NextLineWith("ended")),
            "palvo-answer: line 1: call from " + me + " ended, exit code 3");
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();  // --once: done after one call
  // The line's log is the node's log.
  EXPECT_EQ(ReadWholeFile(node_ + "/PALVO.LOG"), "logged by line 1\n");
  EXPECT_EQ(ReadWholeFile(node_ + "/LINE1/PALVO.CNF"), ReadWholeFile(node_ + "/PALVO.CNF"));
}

TEST_F(AnswerProgramTest, HangsUpWhenTheScriptEndsEvenIfItLeftTheLineOpen) {
  // A program the script leaves behind still holds descriptor 3.
  std::string script = Script("call.sh", "cat <&3 >/dev/null 2>&1 &\nprintf 'bye\\n' >&3\n");
  StartAnswerer(script, {"--once"});
  Caller caller;
  ASSERT_TRUE(caller.Dial(port_));
  EXPECT_EQ(caller.ReadUntil("bye\n"), Banner(1) + "bye\n");
  EXPECT_TRUE(caller.WaitForHangUp()) << "the line stayed up after the script ended";
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();
}

TEST_F(AnswerProgramTest, ConcurrentCallsGetTheirOwnLines) {
  std::string script = Script("call.sh", R"(
printf '%s\n' "$KVPATH" >&3
IFS= read -r x <&3
)");
  StartAnswerer(script, {"--lines", "2"});
  Caller a, b, c;
  ASSERT_TRUE(a.Dial(port_));
  EXPECT_EQ(a.ReadUntil("\n" + std::string("C:")), Banner(1) + "C:");
  EXPECT_EQ(a.ReadUntil("\n"), "\\NODE\\LINE1\n");
  ASSERT_TRUE(b.Dial(port_));  // while a's script is still running
  EXPECT_EQ(b.ReadUntil("LINE2\n"), Banner(2) + "C:\\NODE\\LINE2\n");

  // The lowest free line is given to the next caller.
  a.Send("bye\n");
  EXPECT_TRUE(a.WaitForHangUp());
  std::string a_end = answerer_.NextLineWith("line 1: call from 127.0.0.1:" +
                                             std::to_string(a.LocalPort()) + " ended");
  EXPECT_NE(a_end, "") << answerer_.Output();
  ASSERT_TRUE(c.Dial(port_));
  EXPECT_EQ(c.ReadUntil("LINE1\n"), Banner(1) + "C:\\NODE\\LINE1\n");
  b.Send("bye\n");
  c.Send("bye\n");
  EXPECT_TRUE(b.WaitForHangUp());
  EXPECT_TRUE(c.WaitForHangUp());

  for (const char* line : {"LINE1", "LINE2"}) {
    struct stat st {};
    EXPECT_EQ(lstat((node_ + "/" + line + "/PALVO.CNF").c_str(), &st), 0) << line;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << line;
  }
}

// A caller for whom no line is free hears the busy line and is hung up at
// once, also one the kernel had queued while a call was being taken; none is
// reset or left waiting, and the line is answered again once it frees.
TEST_F(AnswerProgramTest, TurnsCallersAwayWithTheBusyLineWhileEveryLineIsBusy) {
  std::string script = Script("call.sh", "IFS= read -r x <&3\n");
  StartAnswerer(script, {"--lines", "1"});
  // Both connected before the answerer takes either: the second is queued.
  answerer_.Signal(SIGSTOP);
  Caller first, queued;
  ASSERT_TRUE(first.Dial(port_));
  ASSERT_TRUE(queued.Dial(port_));
  answerer_.Signal(SIGCONT);
  EXPECT_EQ(first.ReadUntil(Banner(1)), Banner(1));
  EXPECT_TRUE(queued.WaitForHangUp());
  EXPECT_EQ(queued.buffered(), "BUSY\r\n");
  EXPECT_NE(answerer_.NextLineWith("all lines busy, further callers hear BUSY"), "") << answerer_.Output();

  Caller later;
  ASSERT_TRUE(later.Dial(port_)) << "the busy line is told, not a refusal";
  EXPECT_TRUE(later.WaitForHangUp());
  EXPECT_EQ(later.buffered(), "BUSY\r\n");
  const std::string me = "127.0.0.1:" + std::to_string(later.LocalPort());
  EXPECT_NE(answerer_.NextLineWith("call from " + me + " turned away: all lines busy"), "") << answerer_.Output();

  first.Send("done\n");
  EXPECT_TRUE(first.WaitForHangUp());
  EXPECT_NE(answerer_.NextLineWith("ended, exit code 0"), "") << answerer_.Output();
  Caller third;
  ASSERT_TRUE(third.Dial(port_));
  EXPECT_EQ(third.ReadUntil(Banner(1)), Banner(1));
  third.Send("done\n");
  EXPECT_TRUE(third.WaitForHangUp());
}

// With the last call of --calls taken the answerer stops listening; a caller
// already queued then hears the busy line rather than a reset.
TEST_F(AnswerProgramTest, ACallerQueuedBehindTheLastCallHearsBusy) {
  std::string script = Script("call.sh", "IFS= read -r x <&3\n");
  StartAnswerer(script, {"--lines", "2", "--once"});
  answerer_.Signal(SIGSTOP);
  Caller first, queued;
  ASSERT_TRUE(first.Dial(port_));
  ASSERT_TRUE(queued.Dial(port_));
  answerer_.Signal(SIGCONT);
  EXPECT_EQ(first.ReadUntil(Banner(1)), Banner(1));
  EXPECT_TRUE(queued.WaitForHangUp());
  EXPECT_EQ(queued.buffered(), "BUSY\r\n");
  Caller later;
  int err = 0;
  EXPECT_FALSE(later.Dial(port_, &err));
  EXPECT_EQ(err, ECONNREFUSED);
  first.Send("done\n");
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();
}

TEST_F(AnswerProgramTest, SigtermEndsRunningCallsAndTheProgram) {
  // The scripts keep their lines until told to end.
  std::string script = Script("call.sh", R"(
echo $$ > "$1/pid$PALVO_LINE"
printf 'up\n' >&3
exec cat <&3 >/dev/null
)");
  StartAnswerer(script, {"--lines", "2", "--", dir_.path()});
  Caller a, b;
  ASSERT_TRUE(a.Dial(port_));
  ASSERT_TRUE(b.Dial(port_));
  ASSERT_NE(a.ReadUntil("up\n"), "");
  ASSERT_NE(b.ReadUntil("up\n"), "");
  pid_t pid1 = std::stoi(ReadWholeFile(dir_ / "pid1"));
  pid_t pid2 = std::stoi(ReadWholeFile(dir_ / "pid2"));
  ASSERT_TRUE(ProcessExists(pid1));

  answerer_.Signal(SIGTERM);
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();
  EXPECT_TRUE(a.WaitForHangUp());
  EXPECT_TRUE(b.WaitForHangUp());
  // Reaped before the answerer ended: neither running nor left as a zombie.
  EXPECT_FALSE(ProcessExists(pid1));
  EXPECT_FALSE(ProcessExists(pid2));
  std::string out = answerer_.Output();
  EXPECT_NE(out.find("stopping, 2 running"), std::string::npos) << out;
  EXPECT_NE(out.find("line 1: call from"), std::string::npos) << out;
  EXPECT_NE(out.find("line 2: call from"), std::string::npos) << out;
  Caller late;
  int err = 0;
  EXPECT_FALSE(late.Dial(port_, &err));
}

TEST_F(AnswerProgramTest, RefusesToStartWithoutWhatItNeeds) {
  std::string good = Script("call.sh", "exit 0\n");
  std::string not_executable = dir_ / "plain.sh";
  WriteFile(not_executable, "#!/bin/sh\nexit 0\n");
  std::string empty_home = dir_ / "empty";
  answer_test::MakeDir(empty_home);
  std::string blocked_home = dir_ / "blocked";
  answer_test::MakeDir(blocked_home + "/LINE1");
  WriteFile(blocked_home + "/PALVO.CNF", "1\n");
  WriteFile(blocked_home + "/LINE1/PALVO.LOG", "a log of its own\n");
  // A port that is taken.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string taken_port = std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"--home", node_}, 2, "--script is required"},
      {{"--script", good, "--lines", "0"}, 2, "--lines"},
      {{"--script", not_executable, "--home", node_}, 1, "cannot run script"},
      {{"--script", good, "--home", empty_home}, 1, "no PALVO.CNF"},
      {{"--script", good, "--home", blocked_home}, 1, "is not a link"},
      {{"--script", good, "--home", node_, "--port", taken_port}, 1, "cannot listen"},
      {{"--script", good, "--home", node_, "--bind", "example.org"}, 1, "bad address"},
  };
  for (const auto& c : cases) {
    Child run;
    std::vector<std::string> argv = {kAnswer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(run.Start(argv));
    EXPECT_EQ(run.WaitForExit(), c.code) << c.says;
    std::string out = run.Output();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  close(taken);
  EXPECT_EQ(ReadWholeFile(blocked_home + "/LINE1/PALVO.LOG"), "a log of its own\n");
}

// Splits a file into its lines.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// As logrotate does it: the answerer's log renamed during a call whose
// script writes line after line, then SIGHUP. Every line lands whole in one
// of the two files, none twice, and the answerer goes on to take the next call.
TEST_F(AnswerProgramTest, SighupReopensTheLogMovedAwayDuringACall) {
  // The script's bound if the test never says stop; large enough that a slow
  // build (sanitizers, a loaded machine) is not done before the log is moved.
  constexpr int kTickCap = 5000000;
  std::string script = Script("call.sh", R"(
i=0
while [ ! -e "$1/stop" ] && [ $i -lt )" + std::to_string(kTickCap) + R"( ]; do i=$((i+1)); echo "tick $i"; done
echo "last $i"
)");
  const std::string log = dir_ / "answer.log", moved = dir_ / "answer.log.1", port_file = dir_ / "port";
  ASSERT_TRUE(answerer_.Start({kAnswer, "--port", "0", "--home", node_, "--kvpath", "C:\\NODE", "--script", script,
                                        "--log", log, "--port-file", port_file, "--calls", "2", "--", dir_.path()}));
  ASSERT_TRUE(WaitForFileText(port_file, "\n")) << answerer_.Output();
  int port = std::stoi(ReadWholeFile(port_file));

  Caller first;
  ASSERT_TRUE(first.Dial(port));
  ASSERT_TRUE(WaitForFileText(log, "] tick 1\n")) << ReadWholeFile(log);
  ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
  answerer_.Signal(SIGHUP);
  ASSERT_TRUE(WaitForFileText(log, "palvo-answer: log reopened\n")) << ReadWholeFile(moved);
  ASSERT_TRUE(WaitForFileText(log, "] tick ")) << "no line of the call reached the new file";
  WriteFile(dir_ / "stop", "");
  EXPECT_TRUE(first.WaitForHangUp());
  ASSERT_TRUE(WaitForFileText(log, "ended, exit code 0"));
  // Answering went on: a second call is taken, and the program ends after it.
  Caller second;
  ASSERT_TRUE(second.Dial(port));
  EXPECT_TRUE(second.WaitForHangUp());
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();

  std::vector<std::string> old_lines = FileLines(moved), new_lines = FileLines(log);
  ASSERT_FALSE(new_lines.empty());
  EXPECT_EQ(Unstamped(new_lines.front()), "palvo-answer: log reopened");
  std::multiset<int> ticks;
  int last = -1, old_ticks = 0;
  static const std::regex whole(R"(^(palvo-answer: .*|\[line [12]\] (tick|last) (\d+))$)");
  for (const auto* lines : {&old_lines, &new_lines}) {
    for (const std::string& line : *lines) {
      std::smatch m;
      std::string text = Unstamped(line);
      ASSERT_TRUE(std::regex_match(text, m, whole)) << "a torn or foreign line: " << line;
      if (m[2] == "tick") ticks.insert(std::stoi(m[3]));
      if (m[2] == "last" && last < 0) last = std::stoi(m[3]);
    }
    if (lines == &old_lines) old_ticks = static_cast<int>(ticks.size());
  }
  ASSERT_GT(last, 0) << "the first call's last line is missing";
  EXPECT_GT(old_ticks, 0);
  EXPECT_GT(static_cast<int>(ticks.size()), old_ticks);
  EXPECT_EQ(static_cast<int>(ticks.size()), last) << "lines lost or written twice";
  EXPECT_EQ(*ticks.begin(), 1);
  EXPECT_EQ(*ticks.rbegin(), last);
  EXPECT_EQ(std::set<int>(ticks.begin(), ticks.end()).size(), ticks.size()) << "a line written twice";
}

// A log that cannot be opened again (a directory now stands in its place)
// is reported in the file open so far, which goes on taking the lines.
TEST_F(AnswerProgramTest, SighupThatCannotReopenTheLogWritesOnToTheOldFile) {
  std::string script = Script("call.sh", "echo 'after the hang-up signal'\n");
  const std::string log = dir_ / "answer.log", moved = dir_ / "answer.log.1", port_file = dir_ / "port";
  ASSERT_TRUE(answerer_.Start({kAnswer, "--port", "0", "--home", node_, "--kvpath", "C:\\NODE", "--script", script,
                                        "--log", log, "--port-file", port_file, "--once"}));
  ASSERT_TRUE(WaitForFileText(log, "listening on"));
  ASSERT_TRUE(WaitForFileText(port_file, "\n"));
  ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
  answer_test::MakeDir(log);
  answerer_.Signal(SIGHUP);
  ASSERT_TRUE(WaitForFileText(moved, "palvo-answer: cannot open log " + log + ": Is a directory; writing on to the file open so far"))
      << ReadWholeFile(moved);
  Caller caller;
  ASSERT_TRUE(caller.Dial(std::stoi(ReadWholeFile(port_file))));
  EXPECT_TRUE(caller.WaitForHangUp());
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();
  EXPECT_NE(ReadWholeFile(moved).find("[line 1] after the hang-up signal"), std::string::npos) << ReadWholeFile(moved);
}

// Without --log the lines go to the terminal (or standard error), and
// SIGHUP is that terminal's hang-up: the program stops as for SIGTERM.
TEST_F(AnswerProgramTest, SighupWithoutALogFileStops) {
  StartAnswerer(Script("call.sh", "exit 0\n"), {});
  answerer_.Signal(SIGHUP);
  EXPECT_EQ(answerer_.WaitForExit(), 0) << answerer_.Output();
  EXPECT_NE(answerer_.Output().find("stopping, 0 running"), std::string::npos) << answerer_.Output();
}

}  // namespace
