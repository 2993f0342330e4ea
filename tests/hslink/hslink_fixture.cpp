/*
 * Runs two transfer ends against each other in one process, on a temporary directory that stands
 * for drive C:. SetUp must come first: it points PALVO_DRIVE_C at the directory, and Host maps DOS
 * paths below it for the other helpers. A test writes files and lists, builds arguments with Args
 * and passes them to RunPair, which gives each end a thread and collects its exit code, console
 * text and log.
 */
#include "hslink_fixture.h"

#include "hslink/record.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace hslink_test {

bool HostFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // The receiver's record, and the state directory that holds it, belong
      // in every receive directory.
      if (n != "." && n != ".." && n != hslink::kRecordName && n != machine::dos::kStateDirName) out.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, and tests compare the names by position.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LogLines(const std::string& host_path, bool* crlf_ok) {
  const std::string text = ReadWholeFile(host_path);
  std::vector<std::string> lines;
  bool ok = true;
  size_t p = 0;
  while (p < text.size()) {
    const size_t q = text.find('\n', p);
    std::string line = text.substr(p, q == std::string::npos ? std::string::npos : q - p);
    // A last line without LF, or any line without CR before its LF, clears the flag but is still
    // returned. "a\r\nb" gives "a" and "b" with the flag false; empty text gives no lines and
    // leaves it true.
    if (q == std::string::npos || line.empty() || line.back() != '\r') ok = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (q == std::string::npos) break;
    p = q + 1;
  }
  if (crlf_ok) *crlf_ok = ok;
  return lines;
}

void HslinkTest::SetUp() {
  temp_ = std::make_unique<testkit::TempDir>("hslink-test");
  ASSERT_TRUE(temp_->ok());
  root_ = temp_->path();
  setenv("PALVO_DRIVE_C", root_.c_str(), 1);
  MakeDir("AIN");
  MakeDir("BIN");
}

void HslinkTest::TearDown() { temp_.reset(); }

std::string HslinkTest::Host(const std::string& rel) const {
  std::string r = rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  return r.empty() ? root_ : root_ + "/" + r;
}

void HslinkTest::MakeDir(const std::string& rel) { mkdir(Host(rel).c_str(), 0755); }

void HslinkTest::WriteFile(const std::string& rel, const std::string& data) { testkit::WriteWholeFile(Host(rel), data); }

void HslinkTest::WriteList(const std::string& rel, const std::vector<std::string>& dos_paths) {
  std::string text;
  for (const auto& p : dos_paths) text += p + "\r\n";
  WriteFile(rel, text);
}

std::vector<std::string> HslinkTest::Args(const std::string& side, bool with_list, bool variants) const {
  std::vector<std::string> a = {"-p1"};
  if (with_list) a.push_back("@C:\\" + side + ".LST");
  a.push_back("-uC:\\" + side + "IN");
  a.push_back("-s4096");
  if (variants) a.push_back("-o");
  a.push_back("-lfC:\\" + side + ".LOG");
  return a;
}

void HslinkTest::RunPair(hslink::LineSim& sim, const std::vector<std::string>& args_a,
                         const std::vector<std::string>& args_b, const PairOptions& o, EndResult* a,
                         EndResult* b) {
  auto run = [&](const std::vector<std::string>& args, int fd, double delay, EndResult* r) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    // A copy for each thread, since both ends set their own descriptor, console and statistics.
    hslink::RunHooks h = o.hooks;
    h.line_fd = fd;
    char* buf = nullptr;
    size_t len = 0;
    FILE* console = open_memstream(&buf, &len);
    h.console = console;
    h.terminal = 0;
    h.stats = &r->stats;
    r->rc = hslink::Run(args, h);
    // The buffer and length from open_memstream are only valid once the stream is flushed or
    // closed, so this comes before the copy; the buffer is then ours to free.
    fclose(console);
    r->console.assign(buf, len);
    free(buf);
    close(fd);  // hanging up, as PALVO does afterwards
  };
  std::thread ta(run, args_a, sim.end_a(), 0.0, a);
  std::thread tb(run, args_b, sim.end_b(), o.b_starts_after, b);
  ta.join();
  tb.join();
  sim.Stop();
  for (auto [side, r] : {std::pair{std::string("A"), a}, std::pair{std::string("B"), b}}) {
    const std::vector<std::string>& args = side == "A" ? args_a : args_b;
    for (const auto& arg : args) {
      // The prefix is 6 characters long, so "-lfC:\A.LOG" leaves "A.LOG" for Host. The logs are
      // read after both joins, when neither end is writing.
      if (arg.rfind("-lfC:\\", 0) == 0) r->log = LogLines(Host(arg.substr(6)));
    }
  }
}

}  // namespace hslink_test
