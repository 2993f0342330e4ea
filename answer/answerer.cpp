// The poll loop of the answering side and every special case it meets, in
// one file of some 600 lines so that the loop reads as a whole.
#include "answerer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/line/line.h"
#include "machine/modem/answer_signal.h"
#include "machine/runtime/environment.h"
#include "machine/runtime/runtime.h"
#include "node_home.h"

namespace answer {

namespace {

// Descriptors of our own sit above the numbers a script is given (0-3).
constexpr int kFirstPrivateFd = 10;

// Descriptors handed to a script are moved above the numbers it is given
// (0-3), so that placing them there is always a real dup2, which also drops
// close-on-exec.
int MoveHigh(int fd) {
  if (fd < 0 || fd >= kFirstPrivateFd) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
  if (high < 0) return fd;
  close(fd);
  return high;
}

std::string AddressText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

// Script output may carry what a caller sent (PALVO echoes unknown bytes on
// its console); control characters are shown as escapes so that they cannot
// drive the operator's terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The busy line tells the caller's modem that no line is free, so that it
// reports BUSY rather than CONNECT. It is sent without waiting: six bytes fit
// into any fresh connection's send buffer.
void SendBusyLine(int conn) {
  const std::string_view busy = machine::modem::kBusyLine;
  ssize_t sent = send(conn, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
}

std::string EndText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool WritePortFile(const std::string& path, int port, std::string* error) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  bool ok = f && std::fprintf(f, "%d\n", port) > 0;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Through syscall(): the C library's own declaration is not usable from C++
// in every version.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

constexpr size_t kMaxOutputLine = 4096;
constexpr size_t kOutputReadSize = 4096;
// Reads of one script's output in one wake-up. A script that writes faster
// than its lines are logged would otherwise hold the loop in its output: no
// signal, caller or time limit would be seen until it paused. The rest waits
// for the next wake-up (the descriptor stays readable).
constexpr int kOutputReadsPerWake = 16;
// Reads of what is left once the script has ended: more than a pipe holds,
// and a bound against a program left behind that goes on writing.
constexpr int kOutputReadsAtEnd = 256;
// Events taken in one wake-up; more wait for the next.
constexpr int kEventsPerWake = 64;
constexpr double kRelistenRetry = 1.0;

}  // namespace

MonotonicClock RealMonotonicClock() { return machine::SteadySeconds; }

Answerer::Answerer(AnswerOptions options, OutputSink out, MonotonicClock clock)
    : options_(std::move(options)), out_(std::move(out)), clock_(std::move(clock)) {}

Answerer::~Answerer() {
  CloseListener();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  for (Call& call : calls_) {
    if (call.pid > 0) {
      kill(-call.pid, SIGKILL);
      int status;
      while (waitpid(call.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (call.pidfd >= 0) close(call.pidfd);
    if (call.output >= 0) close(call.output);
    HangUp(call);
    if (call.line_lock >= 0) close(call.line_lock);
  }
}

void Answerer::Say(const std::string& text) { out_("palvo-answer: " + text); }

bool Answerer::Start(std::string* error) {
  if (epoll_fd_ < 0) epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  if (!options_.kvpath_given) {
    const char* env = std::getenv("KVPATH");
    options_.kvpath = env ? env : "";
  }
  if (options_.home.empty()) {
    if (!HostDirOfDosPath(options_.kvpath, &home_, error)) return false;
  } else {
    home_ = options_.home;
    struct stat st {};
    if (stat(home_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "home directory " + home_ + " is missing";
      return false;
    }
  }
  if (access(options_.script.c_str(), X_OK) != 0) {
    *error = "cannot run script " + options_.script + ": " + std::strerror(errno);
    return false;
  }
  if (options_.stdio) return TakeStandardCall(error);
  for (int line = 1; line <= options_.lines; ++line)
    if (!PrepareLineHome(home_, line, error)) return false;
  if (!OpenListener(error)) return false;
  if (!options_.port_file.empty() && !WritePortFile(options_.port_file, port_, error)) {
    CloseListener();
    return false;
  }
  std::string where = options_.bind_address.find(':') != std::string::npos
                          ? "[" + options_.bind_address + "]"
                          : options_.bind_address;
  Say("listening on " + where + ":" + std::to_string(port_) + ", " +
      std::to_string(options_.lines) + (options_.lines == 1 ? " line" : " lines") +
      ", home " + home_ + " (KVPATH " + options_.kvpath + ")");
  return true;
}

bool Answerer::TakeStandardCall(std::string* error) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    *error = "--stdio: standard input is not a connected socket";
    return false;
  }
  // From here on only the script's line reaches the caller; this
  // program's own lines go to standard error (or nowhere under inetd).
  std::string why;
  const int conn = machine::TakeStdioConnection(&why);
  if (conn < 0) {
    *error = "--stdio: " + why;
    return false;
  }
  std::string caller = AddressText(reinterpret_cast<sockaddr*>(&ss), len);
  options_.calls = 1;
  // Several such programs may serve one node at once: each takes the first
  // line whose home no other holds.
  for (int line = 1; line <= options_.lines; ++line) {
    int lock = LockLineHome(home_, line, error);
    if (lock == kLineHomeFailed) break;
    if (lock < 0) continue;
    if (!PrepareLineHome(home_, line, error)) {
      close(lock);
      break;
    }
    Answer(line, conn, caller, lock);
    return true;
  }
  if (error->empty()) {
    *error = "all " + std::to_string(options_.lines) + " lines busy, call from " + caller + " hung up";
    SendBusyLine(conn);
  }
  shutdown(conn, SHUT_RDWR);
  close(conn);
  return false;
}

bool Answerer::OpenListener(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(port_ ? port_ : options_.port);
  int rc = getaddrinfo(options_.bind_address.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "bad address " + options_.bind_address + ": " + gai_strerror(rc);
    return false;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return false;
  }
  // Listening again on the same port must work while earlier calls linger
  // in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Each caller is taken at once, onto a line or turned away with the busy
  // line, so the queue only bridges a burst: as many as there are lines.
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, options_.lines) != 0) {
    *error = "cannot listen on " + options_.bind_address + " port " + port_text + ": " +
             std::strerror(errno);
    close(fd);
    freeaddrinfo(found);
    return false;
  }
  freeaddrinfo(found);
  if (port_ == 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  listen_fd_ = fd;
  Watch(fd, kListener, 0);
  return true;
}

void Answerer::CloseListener() {
  if (listen_fd_ < 0) return;
  // Closing resets the callers already queued, perhaps once their modem has
  // said CONNECT; they hear the busy line instead (the kernel queues one more
  // than the listen queue's length).
  for (int queued = 0; queued <= options_.lines; ++queued) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int conn = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (conn < 0) break;
    TurnAway(conn, AddressText(reinterpret_cast<sockaddr*>(&ss), len));
  }
  close(listen_fd_);
  listen_fd_ = -1;
}

void Answerer::TurnAway(int conn, const std::string& caller) {
  SendBusyLine(conn);
  close(conn);
  Say("call from " + caller + " turned away: all lines busy");
}

void Answerer::TryListenAgain() {
  std::string error;
  if (OpenListener(&error)) {
    relisten_pending_ = false;
    relisten_reported_ = false;
    Say("answering again");
    return;
  }
  if (!relisten_reported_) Say(error + "; trying again every second");
  relisten_reported_ = true;
  relisten_pending_ = true;
  relisten_at_ = clock_() + kRelistenRetry;
}

int Answerer::FreeLine() const {
  for (int line = 1; line <= options_.lines; ++line) {
    bool busy = std::any_of(calls_.begin(), calls_.end(),
                            [line](const Call& c) { return c.line == line; });
    if (!busy) return line;
  }
  return 0;
}

int Answerer::ActiveCalls() const { return static_cast<int>(calls_.size()); }

bool Answerer::Finished() const {
  bool no_more = stopping_ || (options_.calls > 0 && accepted_ >= options_.calls);
  return no_more && calls_.empty();
}

void Answerer::Accept() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int conn = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (conn < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The pending call would wake epoll_wait() again at once; stop answering for
      // a while instead.
      Say(std::string("cannot take a call: ") + std::strerror(errno));
      CloseListener();
      relisten_pending_ = true;
      relisten_at_ = clock_() + kRelistenRetry;
    }
    return;
  }
  const std::string caller = AddressText(reinterpret_cast<sockaddr*>(&ss), len);
  const int line = FreeLine();
  if (line == 0) {
    TurnAway(conn, caller);
    return;
  }
  Answer(line, MoveHigh(conn), caller, -1);
}

void Answerer::Answer(int line, int conn, const std::string& caller, int line_lock) {
  ++accepted_;
  Call call;
  call.line = line;
  call.conn = conn;
  call.caller = caller;
  call.line_lock = line_lock;
  call.started = clock_();
  calls_.push_back(call);
  // After the last call of --calls, stop listening before the caller hears
  // anything: once the banner has arrived, a further connect is refused.
  if (options_.calls > 0 && accepted_ >= options_.calls) {
    CloseListener();
  } else if (FreeLine() == 0) {
    Say("all lines busy, further callers hear BUSY");
  }
  std::string banner = ExpandBanner(options_.banner, line);
  if (!banner.empty()) {
    // A caller gone already finds out from the script's side of the line.
    ssize_t sent = send(calls_.back().conn, banner.data(), banner.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
  }
  Say("line " + std::to_string(line) + ": call from " + caller);
  std::string error;
  if (!PrepareLineHome(home_, line, &error) || !StartScript(calls_.back(), &error)) {
    Say("line " + std::to_string(line) + ": " + error);
    EndCall(calls_.size() - 1);
  }
}

bool Answerer::StartScript(Call& call, std::string* error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int rd = MoveHigh(pipe_fds[0]);
  int wr = MoveHigh(pipe_fds[1]);
  fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, call.conn, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr, 1);
  posix_spawn_file_actions_adddup2(&actions, wr, 2);

  // Its own process group, so that it and whatever it starts can be told to
  // end together; signals as a freshly started program has them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> own = {
      "PALVO_COM" + std::to_string(options_.com) + "=fd:3",
      "KVPATH=" + LineKvpath(options_.kvpath, call.line),
      "PALVO_LINE=" + std::to_string(call.line),
      "PALVO_CALLER=" + call.caller,
  };
  std::vector<std::string> env = machine::MergedEnvironment(own);
  std::vector<char*> envp = machine::EnvironmentPointers(env);
  std::vector<std::string> args = {options_.script};
  args.insert(args.end(), options_.script_args.begin(), options_.script_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options_.script.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(wr);
  if (rc != 0) {
    close(rd);
    *error = "cannot start " + options_.script + ": " + std::strerror(rc);
    return false;
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    *error = std::string("cannot watch the script: ") + std::strerror(errno);
    kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(rd);
    return false;
  }
  call.pid = pid;
  call.pidfd = pidfd;
  call.output = rd;
  Watch(rd, kOutput, call.line);
  Watch(pidfd, kExit, call.line);
  return true;
}

void Answerer::ReadOutput(Call& call, int max_reads) {
  char buf[kOutputReadSize];
  for (int reads = 0; call.output >= 0 && reads < max_reads; ++reads) {
    ssize_t n = read(call.output, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close(call.output);
      call.output = -1;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!call.partial.empty() && call.partial.back() == '\r') call.partial.pop_back();
        FlushPartial(call);
        continue;
      }
      call.partial += c;
      if (call.partial.size() >= kMaxOutputLine) FlushPartial(call);
    }
  }
}

void Answerer::FlushPartial(Call& call) {
  out_("[line " + std::to_string(call.line) + "] " + Printable(call.partial));
  call.partial.clear();
}

void Answerer::HangUp(Call& call) {
  if (call.conn < 0) return;
  // shutdown() ends the connection for every holder, also a program the
  // script left running with descriptor 3.
  shutdown(call.conn, SHUT_RDWR);
  close(call.conn);
  call.conn = -1;
}

void Answerer::TellToEnd(Call& call) {
  if (call.told_to_end) return;
  if (call.pid > 0) kill(-call.pid, SIGTERM);
  call.told_to_end = true;
  call.told_at = clock_();
  HangUp(call);
}

void Answerer::EndCall(size_t index) {
  Call call = calls_[index];
  std::string how = "not started";
  if (call.pid > 0) {
    int status = 0;
    while (waitpid(call.pid, &status, 0) < 0 && errno == EINTR) {
    }
    how = EndText(status);
  }
  if (call.output >= 0) ReadOutput(call, kOutputReadsAtEnd);
  if (call.output >= 0) close(call.output);
  if (!call.partial.empty()) FlushPartial(call);
  if (call.pidfd >= 0) close(call.pidfd);
  HangUp(call);
  if (call.line_lock >= 0) close(call.line_lock);
  calls_.erase(calls_.begin() + static_cast<long>(index));
  // Listen again before reporting the end, so that whoever reads the report
  // finds the line answering.
  bool more = !stopping_ && !(options_.calls > 0 && accepted_ >= options_.calls);
  if (more && listen_fd_ < 0 && !relisten_pending_) TryListenAgain();
  Say("line " + std::to_string(call.line) + ": call from " + call.caller + " ended, " + how);
}

void Answerer::CheckDeadlines() {
  double now = clock_();
  for (Call& call : calls_) {
    if (!call.told_to_end && now - call.started >= options_.call_limit) {
      Say("line " + std::to_string(call.line) + ": call time limit reached, hanging up");
      TellToEnd(call);
    }
    if (call.told_to_end && !call.killed && call.pid > 0 &&
        now - call.told_at >= options_.grace) {
      kill(-call.pid, SIGKILL);
      call.killed = true;
    }
  }
  if (relisten_pending_ && !stopping_ && now >= relisten_at_) TryListenAgain();
}

void Answerer::Stop() {
  if (stopping_) {
    for (Call& call : calls_) {
      if (call.pid > 0 && !call.killed) kill(-call.pid, SIGKILL);
      call.killed = true;
    }
    return;
  }
  stopping_ = true;
  relisten_pending_ = false;
  CloseListener();
  Say("stopping, " + std::to_string(calls_.size()) + " running");
  for (Call& call : calls_) TellToEnd(call);
}

// Each descriptor joins the set when it is opened and leaves it when it is
// closed (the kernel drops it then), so that a wake-up costs the same
// however many calls are running.
void Answerer::Watch(int fd, WatchKind kind, int line) {
  if (epoll_fd_ < 0) epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(line);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

bool Answerer::Step(int max_wait_ms) {
  CheckDeadlines();
  if (Finished()) return false;
  double now = clock_();
  double deadline = INFINITY;
  for (const Call& call : calls_) {
    if (!call.told_to_end) deadline = std::min(deadline, call.started + options_.call_limit);
    else if (!call.killed && call.pid > 0) deadline = std::min(deadline, call.told_at + options_.grace);
  }
  if (relisten_pending_) deadline = std::min(deadline, relisten_at_);
  int timeout = max_wait_ms;
  if (std::isfinite(deadline)) {
    double ms = std::ceil(std::max(0.0, deadline - now) * 1000.0);
    int until = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    timeout = timeout < 0 ? until : std::min(timeout, until);
  }

  if (flush_output_) flush_output_();
  epoll_event events[kEventsPerWake];
  int n = epoll_wait(epoll_fd_, events, kEventsPerWake, timeout);
  if (n < 0) {
    if (errno != EINTR) {
      Say(std::string("poll failed: ") + std::strerror(errno));
      Stop();
    }
    return !Finished();
  }

  auto find = [&](int line) -> Call* {
    for (Call& c : calls_)
      if (c.line == line) return &c;
    return nullptr;
  };
  bool stop_asked = false;
  bool call_waiting = false;
  std::vector<int> ended;
  for (int i = 0; i < n; ++i) {
    const int line = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
    switch (static_cast<WatchKind>(events[i].data.u64 >> 32)) {
      case kListener: call_waiting = true; break;
      case kStop: stop_asked = true; break;
      case kOutput:
        if (Call* c = find(line)) ReadOutput(*c, kOutputReadsPerWake);
        break;
      case kExit: ended.push_back(line); break;
    }
  }
  for (int line : ended) {
    for (size_t i = 0; i < calls_.size(); ++i)
      if (calls_[i].line == line) {
        EndCall(i);
        break;
      }
  }
  if (stop_asked) {
    char byte;
    ssize_t got = read(stop_fd_, &byte, 1);
    if (got == 1 && byte == kReopenLogRequest && reopen_log_) reopen_log_();
    else if (got == 1) Stop();
    if (got == 0) {  // its writer is gone; nothing more will come
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, stop_fd_, nullptr);
      stop_fd_ = -1;
    }
  }
  if (call_waiting && listen_fd_ >= 0) Accept();
  CheckDeadlines();
  return !Finished();
}

void Answerer::Run() {
  while (Step(-1)) {
  }
  if (flush_output_) flush_output_();
}

}  // namespace answer
