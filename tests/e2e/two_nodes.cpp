/*
 * Lays out two nodes' directory trees under one temporary root, runs the real programs on them as
 * child processes and reads back the files and output they leave. SetUp comes first, as it makes
 * the directories and sets bin_, from which the command lines are built. StartHost keeps the
 * answering side in host_ and its port in port_, and writes the phone book through which CallHost
 * reaches it. AwaitHostCalls and WaitHost then follow that same host_, so they need StartHost
 * before them.
 */
#include "two_nodes.h"

#include "host_files.h"
#include "hslink/record.h"
#include "palvo_cnf.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

void TwoNodes::SetUp() {
  ASSERT_TRUE(temp_.ok());
  bin_ = PALVO_BIN_DIR;
  for (const char* node : {"caller", "host"})
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"})
      fs::create_directories(root_ + "/" + node + "/" + dir);
  Configure("SESAME", "SESAME");
}

void TwoNodes::TearDown() {
  host_.reset();
  if (HasFailure()) {
    temp_.Keep();
    std::cerr << "left for inspection: " << root_ << "\n";
  }
}

void TwoNodes::Write(const std::string& path, const std::string& content) { testkit::WriteWholeFile(path, content); }

std::string TwoNodes::Read(const std::string& path) { return testkit::ReadWholeFile(path); }

bool TwoNodes::Exists(const std::string& path) { return fs::exists(path); }

// 131 is odd, so 256 bytes in a row with the same i / 977 take each value once; the quotient
// shifts the pattern by one every 977 bytes. Byte 2 is 262 mod 256 = 6, and byte 977 is 244 where
// the product alone would give 243.
std::string TwoNodes::Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

std::vector<std::string> TwoNodes::List(const std::string& dir) {
  std::vector<std::string> names;
  // The transfer program's record of received files belongs in every MAILWORK.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != hslink::kRecordName) names.push_back(e.path().filename().string());
  // Directory iteration has no set order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TwoNodes::ListState(const std::string& mailwork) {
  const std::string state = mailwork + "/" + machine::dos::kStateDirName;
  std::vector<std::string> names;
  // List throws on a missing directory, so this check has to come first.
  if (fs::is_directory(state))
    for (std::string& name : List(state))
      if (name != machine::dos::kRecoveryLockName) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> TwoNodes::Leftovers(const std::string& dir) {
  std::vector<std::string> left;
  std::vector<std::string> names = List(dir);
  for (const std::string& name : ListState(dir)) names.push_back(name);
  // Searching backwards from position 0 can match only at the start, so these are prefix tests.
  for (const std::string& name : names)
    if (name.rfind(hslink::kPartialPrefix, 0) != 0 && name.rfind(hslink::kIdentityPrefix, 0) != 0 &&
        name != kReportedListName)
      left.push_back(name);
  return left;
}

std::vector<std::string> TwoNodes::LogEntries(const std::string& log_path) {
  std::vector<std::string> entries;
  for (const std::string& line : SplitLines(Read(log_path))) entries.push_back(WithoutStamp(line));
  return entries;
}

bool TwoNodes::Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each node's file names the other node and the password held for it, so two different arguments
// make the nodes disagree.
void TwoNodes::Configure(const std::string& caller_password, const std::string& host_password) {
  Write(Caller("MAILER/PALVO.CNF"),
        testkit::PalvoCnf({.own = "100/001", .nodes = {{"100/002", "555-0002", caller_password}}}));
  Write(Host("MAILER/PALVO.CNF"), testkit::PalvoCnf({.own = "100/002", .nodes = {{"100/001", "555-0001", host_password}}}));
}

void TwoNodes::StartHost(int lines, long calls, const std::string& script, const std::vector<std::string>& extra_env) {
  port_ = 0;  // a new answering side listens on a new port
  host_ = StartAnswering(Host(""), home_.empty() ? Host("MAILER") : home_, kvpath_, lines, calls, script, extra_env,
                         &port_);
  // A failed assertion leaves only this method, before the phone book is written; the calling test
  // itself runs on.
  ASSERT_NE(port_, 0) << host_->Output();
  WritePhoneBook();
}

std::unique_ptr<BackgroundProcess> TwoNodes::StartAnswering(const std::string& drive, const std::string& home,
                                                            const std::string& kvpath, int lines, long calls,
                                                            const std::string& script,
                                                            const std::vector<std::string>& extra_env, int* port) {
  // The count gives each answering side its own port file, so a second one cannot be taken to
  // listen on the first one's port.
  static int answering = 0;
  std::string port_file = root_ + "/answer" + std::to_string(++answering) + ".port";
  fs::remove(port_file);
  *port = 0;
  ProcessOptions o;
  // Settings given by the test win over the defaults.
  o.env = extra_env;
  // Only the names before '=' are compared: a test's "PATH=/x" drops the default PATH and keeps
  // the other two.
  for (std::string def : {"PALVO_DRIVE_C=" + drive, "PATH=" + bin_ + ":/usr/bin:/bin", "PALVO_BIN=" + bin_}) {
    bool given = false;
    for (const auto& e : extra_env) given |= e.substr(0, e.find('=')) == def.substr(0, def.find('='));
    if (!given) o.env.push_back(def);
  }
  o.cwd = root_;
  // Port 0 lets the system pick a free port, so the number is learned from the port file.
  auto answer = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{bin_ + "/palvo-answer", "--port", "0", "--port-file", port_file, "--lines",
                               std::to_string(lines), "--home", home, "--kvpath", kvpath, "--script",
                               script.empty() ? std::string(PALVO_SOURCE_DIR) + "/examples/answer.sh" : script,
                               "--calls", std::to_string(calls)},
      o);
  std::string line;
  // Each round waits up to 0.1 s for output, so 100 rounds give up after about ten seconds with
  // the port still 0.
  for (int i = 0; i < 100 && *port == 0; ++i) {
    answer->ReadLine(&line, 0.1);
    std::string text = Read(port_file);
    if (!text.empty()) *port = std::stoi(text);
  }
  return answer;
}

void TwoNodes::WritePhoneBook(int port) {
  // The number must be the one Configure gives for 100/002 in the caller's PALVO.CNF.
  Write(root_ + "/phonebook", "# test phone book\n555-0002 127.0.0.1:" + std::to_string(port ? port : port_) + "\n");
}

ProcessOptions TwoNodes::CallerOptions() const {
  ProcessOptions o;
  o.env = caller_env_;  // the first setting of a name counts
  for (std::string def : {"PALVO_DRIVE_C=" + Caller(""), std::string("KVPATH=C:\\MAILER"),
                          "PALVO_PHONEBOOK=" + root_ + "/phonebook", "PATH=" + bin_ + ":/usr/bin:/bin"})
    o.env.push_back(def);
  // Settings inherited from the environment of the test run must not choose the caller's line.
  o.unset = {"PALVO_COM1", "PALVO_COM2"};
  o.cwd = root_;
  o.timeout = 120;
  return o;
}

ProcessResult TwoNodes::CallHost(const std::string& address, const std::string& keys) {
  ProcessOptions o = CallerOptions();
  o.input = keys;
  return RunProcess({bin_ + "/palvo", address}, o);
}

bool TwoNodes::AwaitHostCalls(int n, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::string line;
  // A negative result means fewer than n calls have ended; errorlevel 0 counts as an ended call.
  while (HostErrorlevel(host_->Output(), n) < 0) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    host_->ReadLine(&line, std::min(left, 0.1));
  }
  return true;
}

std::string TwoNodes::WaitHost(double timeout) {
  int code = -1;
  // A time-out marks the test failed, but the output is still returned; the exit code is not
  // judged here.
  EXPECT_TRUE(host_->Wait(timeout, &code)) << host_->Output();
  return host_->Output();
}

int TwoNodes::HostErrorlevel(const std::string& out, int call) {
  const std::string key = "palvo /H ended with errorlevel ";
  size_t pos = 0;
  // Each round moves pos past one more report. For call 2 in an output reporting 2 and then 0, pos
  // ends behind the second key and the result is 0.
  for (int i = 0; i < call; ++i) {
    pos = out.find(key, pos);
    if (pos == std::string::npos) return -1;
    pos += key.size();
  }
  return std::atoi(out.c_str() + pos);
}
