// palvo-answer: takes calls on a TCP port and runs the board's batch script
// for each, with the connection as PALVO_COM1=fd:3.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "answerer.h"
#include "options.h"
#include "version.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t n = write(g_signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

// One write per line, so that lines stay whole when the output is shared.
void WriteLine(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  answer::Answerer answerer(options, WriteLine);
  if (!answerer.Start(&error)) {
    std::fprintf(stderr, "palvo-answer: %s\n", error.c_str());
    return 1;
  }
  answerer.SetStopFd(g_signal_pipe[0]);
  answerer.Run();
  return 0;
}
