// palvo-answer: takes calls on a TCP port (or the one call on standard input
// and output) and runs the board's batch script for each, with the
// connection as PALVO_COM1=fd:3. Its own lines carry the date and time.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "answerer.h"
#include "options.h"
#include "version.h"

namespace {

int g_signal_pipe[2] = {-1, -1};
// Whether SIGHUP reopens the log (--log given) rather than stopping the
// program as the hang-up of its terminal.
volatile sig_atomic_t g_hangup_reopens = 0;

void OnSignal(int sig) {
  int saved = errno;
  char byte = sig == SIGHUP && g_hangup_reopens ? answer::Answerer::kReopenLogRequest
                                                : answer::Answerer::kStopRequest;
  ssize_t n = write(g_signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

// "YYYY-MM-DD HH:MM:SS ", local time.
std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
  return buf;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The lines of one wake-up, written together when the answerer is about to
// wait (a call's output comes in bursts). Each write holds whole lines only
// and at most what a pipe takes in one piece, unless one line is longer, so
// lines stay whole when the output is shared.
constexpr size_t kWholeWrite = 4096;  // PIPE_BUF
struct PendingLines {
  int fd = -1;
  std::string text;
};
PendingLines g_pending;

void FlushLines() {
  if (!g_pending.text.empty()) WriteAll(g_pending.fd, g_pending.text);
  g_pending.text.clear();
}

void WriteLine(int fd, const std::string& text) {
  std::string line = Stamp() + text + "\n";
  if (fd != g_pending.fd || g_pending.text.size() + line.size() > kWholeWrite) FlushLines();
  g_pending.fd = fd;
  g_pending.text += line;
}

constexpr char kSyslogTarget[] = "syslog";

// The --log file. It is opened anew on SIGHUP, after logrotate has renamed
// it: a write holds whole lines, written before the reopening, so each
// lands whole in the old file or the new.
struct LogFile {
  std::string path;
  int fd = -1;
};
LogFile g_log_file;

// Opens g_log_file.path and puts it in place of the descriptor open so far;
// on failure that one stays in use.
bool OpenLogFile(std::string* error) {
  int fd = open(g_log_file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open log " + g_log_file.path + ": " + std::strerror(errno);
    return false;
  }
  if (g_log_file.fd >= 0) close(g_log_file.fd);
  g_log_file.fd = fd;
  return true;
}

// SIGHUP with --log: a file is opened anew (the system log needs nothing).
void ReopenLog(const answer::OutputSink& sink) {
  if (g_log_file.path.empty()) return;
  FlushLines();  // what came before the rotation goes to the old file
  std::string error;
  if (OpenLogFile(&error))
    sink("palvo-answer: log reopened");
  else
    sink("palvo-answer: " + error + "; writing on to the file open so far");
}

// The sink for --log: standard output (which --stdio points at standard
// error), the system log (stamped there), or a file appended to.
bool MakeSink(const std::string& target, answer::OutputSink* sink, std::string* error) {
  if (target.empty()) {
    *sink = [](const std::string& text) { WriteLine(STDOUT_FILENO, text); };
    return true;
  }
  if (target == kSyslogTarget) {
    openlog("palvo-answer", LOG_PID, LOG_DAEMON);
    *sink = [](const std::string& text) { syslog(LOG_INFO, "%s", text.c_str()); };
    return true;
  }
  g_log_file.path = target;
  if (!OpenLogFile(error)) return false;
  *sink = [](const std::string& text) { WriteLine(g_log_file.fd, text); };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  answer::AnswerOptions options;
  std::string error;
  if (!answer::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "palvo-answer: %s\n%s", error.c_str(), answer::UsageText());
    return 2;
  }
  if (options.help || options.version) {
    std::fputs(options.help ? answer::UsageText() : (VersionLine("palvo-answer") + "\n").c_str(), stdout);
    return 0;
  }
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("palvo-answer: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  g_hangup_reopens = !options.log.empty();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  answer::OutputSink sink;
  if (!MakeSink(options.log, &sink, &error)) {
    std::fprintf(stderr, "palvo-answer: %s\n", error.c_str());
    return 1;
  }
  answer::Answerer answerer(options, sink);
  if (!answerer.Start(&error)) {
    FlushLines();
    std::fprintf(stderr, "palvo-answer: %s\n", error.c_str());
    return 1;
  }
  answerer.SetStopFd(g_signal_pipe[0]);
  answerer.SetReopenLog([&sink] { ReopenLog(sink); });
  answerer.SetFlushOutput(FlushLines);
  answerer.Run();
  FlushLines();
  return 0;
}
