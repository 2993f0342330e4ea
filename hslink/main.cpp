// hslink: the transfer program PALVO runs on the open line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hslink/options.h"
#include "hslink/run.h"
#include "version.h"

namespace {

int stop_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char b = 1;
  if (write(stop_pipe[1], &b, 1) < 0) {
    // Nothing to do: a stop is pending already.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    if (argv[1][2] == 'h')
      std::fputs(hslink::kUsage, stdout);
    else
      std::printf("%s\n", VersionLine("hslink").c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  hslink::RunHooks hooks;
  if (pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    hooks.stop_fd = stop_pipe[0];
  }
  std::vector<std::string> args;
  // PALVO hands over one command line; split any argument on spaces.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t p = 0;
    while (p <= a.size()) {
      const size_t q = a.find(' ', p);
      const std::string part = a.substr(p, q == std::string::npos ? std::string::npos : q - p);
      if (!part.empty()) args.push_back(part);
      if (q == std::string::npos) break;
      p = q + 1;
    }
  }
  return hslink::Run(args, hooks);
}
