// One run of a DOS program under DOSBox, in steps: find DOSBox, make the
// run's private directory and the relay's listening socket, write DOSBox's
// files, start it, relay the call until DOSBox has ended, read the
// errorlevel, remove the directory.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "machine/dos/dos.h"
#include "machine/dos/fold.h"
#include "machine/dosbox/dosbox.h"
#include "machine/runtime/runtime.h"

namespace machine::dosbox {

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 16 * 1024;
// A tty's carrier is looked at this often (it gives no event of its own).
constexpr double kCarrierPoll = 0.1;
// What DOSBox writes to its console goes here, in the run's directory.
constexpr char kOutputName[] = "dosbox.out";
constexpr char kConfigName[] = "dosbox.conf";

// The run's private directory, removed with everything in it.
class PrivateDir {
 public:
  bool Make(std::string* problem) {
    const std::string base = GetEnv("TMPDIR").empty() ? "/tmp" : GetEnv("TMPDIR");
    std::string tmpl = base + "/palvo-dosbox-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      *problem = "cannot make a directory in " + base + " (" + std::strerror(errno) + ")";
      return false;
    }
    path_ = tmpl;
    return true;
  }
  ~PrivateDir() {
    std::error_code ignored;
    if (!path_.empty() && GetEnv("PALVO_DOSBOX_KEEP").empty()) fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string LastLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
  }
  return last;
}

// A listening socket on a free port of 127.0.0.1; its port in `*port`.
int Listen(int* port, std::string* problem) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *problem = std::string("cannot listen on 127.0.0.1 for DOSBox's modem (") + std::strerror(errno) + ")";
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether the connection `fd`, accepted on loopback port `port`, comes from
// a socket of this user: another local user must not take the call's place.
// /proc/net/tcp names the owner of every socket; without it the check cannot
// be made and the connection is taken.
bool FromOwnUser(int fd, int port) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  std::ifstream table("/proc/net/tcp");
  if (!table) return true;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto port_of = [](const std::string& address) {
      const size_t colon = address.find(':');
      return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
    };
    if (port_of(local) == ntohs(peer.sin_port) && port_of(remote) == port) return uid == geteuid();
  }
  return false;
}

// The call's line, as this relay reads and writes it.
class CallLine {
 public:
  explicit CallLine(int fd) {
    if (fd < 0) return;
    fd_.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    struct stat st {};
    socket_ = fstat(fd_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
    tty_ = !socket_ && isatty(fd_.get());
  }
  int fd() const { return fd_.get(); }
  bool tty() const { return tty_; }
  // >0 bytes, 0 nothing now, -1 gone.
  ssize_t Read(uint8_t* buf, size_t max) {
    ssize_t r = socket_ ? recv(fd_.get(), buf, max, MSG_DONTWAIT) : read(fd_.get(), buf, max);
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
  }
  ssize_t Write(const char* buf, size_t n) {
    // Only after POLLOUT: a tty or pipe that may block takes a small piece.
    ssize_t r = socket_ ? send(fd_.get(), buf, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(fd_.get(), buf, std::min<size_t>(n, 256));
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
  // A tty's carrier, where it has modem lines (a pty has none: up while open).
  bool CarrierLost() const {
    if (!tty_) return false;
    int bits = 0;
    return ioctl(fd_.get(), TIOCMGET, &bits) == 0 && !(bits & TIOCM_CAR);
  }

 private:
  Fd fd_;
  bool socket_ = false;
  bool tty_ = false;
};

// DOS path of the program: on a drive the program already sees when its
// directory is that drive's, else on a drive of its own added to `mounts`.
std::string ProgramDosPath(const std::string& program, std::vector<Mount>* mounts, std::vector<char>* spare) {
  const fs::path p(program);
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
  const std::string name = dos::UpperName(p.filename().string());
  for (const Mount& m : *mounts)
    if (fs::weakly_canonical(m.host, ec) == dir) return std::string(1, m.letter) + ":\\" + name;
  if (spare->empty()) return {};
  const char letter = spare->front();
  spare->erase(spare->begin());
  mounts->push_back({letter, dir.string()});
  return std::string(1, letter) + ":\\" + name;
}

// The relay until DOSBox has ended.
void RelayUntilEnded(Child& dosbox, int listener, int relay_port, CallLine& line, const RelayLimits& limits,
                     DosRunResult* result) {
  const double t0 = SteadySeconds();
  dosbox::Relay relay(limits, 0);
  Fd dos;
  if (line.fd() < 0) relay.LineEnded(0);
  std::vector<uint8_t> buf(kChunk);
  bool ended = false;
  for (;;) {
    const double now = SteadySeconds() - t0;
    switch (relay.Due(now)) {
      case Signal::kTerm: dosbox.Signal(SIGTERM); break;
      case Signal::kKill: dosbox.Signal(SIGKILL); break;
      case Signal::kNone: break;
    }
    if (dos.get() >= 0 && relay.DropCarrier(now, [&] {
          int queued = 0;
          return ioctl(dos.get(), SIOCOUTQ, &queued) == 0 ? static_cast<size_t>(queued) : 0;
        }()))
      dos.Close();  // DOSBox's modem sees the call gone: NO CARRIER, DCD down
    if (relay.Finished(now)) break;

    pollfd fds[4];
    nfds_t n = 0;
    int i_listen = -1, i_dos = -1, i_line = -1, i_child = -1;
    if (!relay.Dialled() && listener >= 0) {
      i_listen = n;
      fds[n++] = {listener, POLLIN, 0};
    }
    const std::string_view for_dos = relay.ForDos(now);
    if (dos.get() >= 0) {
      short ev = (relay.WantDos() ? POLLIN : 0) | (!for_dos.empty() ? POLLOUT : 0);
      i_dos = n;
      fds[n++] = {dos.get(), ev, 0};
    }
    if (line.fd() >= 0 && !relay.LineEnded()) {
      short ev = (relay.WantLine() ? POLLIN : 0) | (!relay.ForLine().empty() ? POLLOUT : 0);
      i_line = n;
      fds[n++] = {line.fd(), ev, 0};
    }
    if (dosbox.WaitFd() >= 0 && !ended) {
      i_child = n;
      fds[n++] = {dosbox.WaitFd(), POLLIN, 0};
    }
    double wait = relay.NextDeadline(now) - now;
    if (line.tty() && !relay.LineEnded()) wait = std::min(wait, kCarrierPoll);
    if (dosbox.WaitFd() < 0 && !ended) wait = std::min(wait, kCarrierPoll);  // no pidfd: look for its end
    const int timeout = static_cast<int>(std::clamp(wait, 0.0, 60.0) * 1000) + 1;
    if (poll(fds, n, timeout) < 0 && errno != EINTR) break;
    const double after = SteadySeconds() - t0;

    if (i_listen >= 0 && (fds[i_listen].revents & POLLIN)) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0 && FromOwnUser(c, relay_port)) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        dos.Reset(c);
        relay.Dialled(after);
      } else if (c >= 0) {
        close(c);
      }
    }
    if (i_dos >= 0) {
      const short re = fds[i_dos].revents;
      if (re & POLLOUT) {
        const std::string_view out = relay.ForDos(after);
        ssize_t w = out.empty() ? 0 : send(dos.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) relay.SentToDos(static_cast<size_t>(w), after);
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = recv(dos.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          relay.FromDos(buf.data(), static_cast<size_t>(r), after);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          relay.DosHungUp(after);
          dos.Close();
        }
      }
    }
    if (i_line >= 0) {
      const short re = fds[i_line].revents;
      if (re & POLLOUT) {
        const std::string_view out = relay.ForLine();
        ssize_t w = line.Write(out.data(), out.size());
        if (w > 0) relay.SentToLine(static_cast<size_t>(w));
        if (w < 0) relay.LineEnded(after);
      }
      if (!relay.LineEnded() && (re & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = line.Read(buf.data(), buf.size());
        if (r > 0) relay.FromLine(buf.data(), static_cast<size_t>(r), after);
        if (r < 0) relay.LineEnded(after);
      }
      if (!relay.LineEnded() && line.CarrierLost()) relay.LineEnded(after);
    } else if (line.tty() && !relay.LineEnded() && line.CarrierLost()) {
      relay.LineEnded(after);
    }
    if (!ended && (i_child < 0 || (fds[i_child].revents & POLLIN)) && dosbox.Ended()) {
      ended = true;
      relay.DosboxEnded(after);
      if (!relay.Dialled()) break;
    }
  }
  result->ran = relay.Dialled();
  result->stopped = relay.Reason();
  result->first_byte = relay.FirstDosByteAt();
  result->last_byte = relay.LastDosByteAt();
  result->seconds = SteadySeconds() - t0;
  result->to_line = relay.BytesFromDos();
  result->to_program = relay.BytesFromLine();
}

}  // namespace

DosRunResult RunDosProgram(const DosRun& run) {
  DosRunResult result;
  const std::string dosbox_path = FindDosbox(&result.problem);
  if (dosbox_path.empty()) return result;
  if (run.tail.size() > kMaxTail) {
    result.problem = "the command line is " + std::to_string(run.tail.size()) + " characters long; DOS passes at most " +
                     std::to_string(kMaxTail);
    return result;
  }
  PrivateDir dir;
  if (!dir.Make(&result.problem)) return result;
  int relay_port = 0;
  Fd listener(Listen(&relay_port, &result.problem));
  if (listener.get() < 0) return result;

  // PALVO's drives, the caller's, the program's own and the run's.
  std::vector<Mount> mounts;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = dos::DriveRoot(letter);
    if (!root.empty()) mounts.push_back({letter, root});
  }
  std::vector<char> spare = SpareDrives();
  for (const Mount& m : run.extra) {
    mounts.push_back(m);
    spare.erase(std::remove(spare.begin(), spare.end(), m.letter), spare.end());
  }
  RunSetup setup;
  setup.com = run.com;
  setup.relay_port = relay_port;
  setup.tail = run.tail;
  setup.program = ProgramDosPath(run.program, &mounts, &spare);
  if (setup.program.empty() || spare.empty()) {
    result.problem = "no drive letter is left for DOSBox";
    return result;
  }
  setup.own = spare.front();
  mounts.push_back({setup.own, dir.Path()});
  setup.mounts = mounts;
  for (const Mount& m : mounts) {
    const std::string why = MountProblem(m.host);
    if (!why.empty()) {
      result.problem = "DOSBox cannot mount " + m.host + " as " + std::string(1, m.letter) + ": (the path holds " + why + ")";
      return result;
    }
  }
  if (!WriteFile(dir.File(kConfigName), DosboxConfig(setup)) || !WriteFile(dir.File(kBatchName), RunBatch(setup)) ||
      !WriteFile(dir.File(kModemSetupName), ModemSetup()) ||
      !WriteFile(dir.File(kModemDialName), ModemDial(relay_port))) {
    result.problem = "cannot write DOSBox's files in " + dir.Path();
    return result;
  }

  // Headless: no window, no sound, no terminal; its home is the run's
  // directory, so it neither reads nor writes the user's own configuration.
  ChildOptions options;
  options.extra_env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + dir.Path()};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.output_path = dir.File(kOutputName);
  options.own_session = true;
  options.close_others = true;  // never the call's descriptor, nor the claim's
  Child dosbox;
  int error = 0;
  if (!dosbox.Start(dosbox_path, {"-conf", dir.File(kConfigName)}, options, &error)) {
    result.problem = "cannot start " + dosbox_path + " (" + std::strerror(error) + ")";
    return result;
  }
  CallLine line(run.line_fd);
  RelayUntilEnded(dosbox, listener.get(), relay_port, line, run.limits, &result);
  if (!dosbox.Ended()) {
    // Only a loop that failed ends before DOSBox: DOSBox goes with it.
    dosbox.Signal(SIGKILL);
    dosbox.Wait();
  }

  std::ifstream rc(dir.File(kErrorlevelName));
  int level = -1;
  if (rc >> level && level >= 0 && level <= 255) result.errorlevel = level;
  if (!result.ran) {
    result.dosbox_said = LastLine(dir.File(kOutputName));
    result.problem = result.stopped == StopReason::kNoDial
                         ? "DOSBox's modem did not dial within " + std::to_string(static_cast<int>(run.limits.start)) +
                               " seconds"
                         : "DOSBox ended before the program ran";
    if (!result.dosbox_said.empty()) result.problem += " (DOSBox said: " + result.dosbox_said + ")";
  }
  return result;
}

}  // namespace machine::dosbox
