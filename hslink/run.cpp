#include "hslink/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "hslink/options.h"
#include "hslink/report.h"
#include "hslink/store.h"
#include "machine/dos/dos.h"
#include "machine/line/line.h"
#include "machine/line/tty_format.h"
#include "machine/runtime/runtime.h"

namespace hslink {

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

std::string LastComponent(const std::string& dos) {
  const size_t cut = dos.find_last_of("\\:");
  return cut == std::string::npos ? dos : dos.substr(cut + 1);
}

bool IsRegular(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Linux path of a listed DOS path. Directories are looked up once each; the
// name itself is tried as written before the search that ignores case.
class PathCache {
 public:
  std::string Find(const std::string& dos) {
    const size_t cut = dos.find_last_of('\\');
    if (cut != std::string::npos) {
      const std::string dir = dos.substr(0, cut);
      auto it = dirs_.find(dir);
      if (it == dirs_.end()) {
        const auto r = machine::dos::Resolve(dir.empty() || dir.back() == ':' ? dir + "\\" : dir);
        it = dirs_.emplace(dir, r.error == 0 && r.exists ? r.host : std::string()).first;
      }
      if (it->second.empty()) return {};
      const std::string quick = it->second + "/" + dos.substr(cut + 1);
      if (IsRegular(quick)) return quick;
    }
    const auto r = machine::dos::Resolve(dos);
    return r.error == 0 && r.exists && IsRegular(r.host) ? r.host : std::string();
  }

 private:
  std::map<std::string, std::string> dirs_;
};

struct Line {
  int fd = -1;
  bool socket = false;
  int saved_flags = -1;
  std::unique_ptr<machine::Line> owner;  // a line the machine layer opened for us
};

bool OpenLine(const Options& opts, const RunHooks& hooks, Line* line, std::string* error) {
  if (hooks.line_fd >= 0) {
    line->fd = hooks.line_fd;
  } else {
    const std::string var = "PALVO_COM" + std::to_string(opts.port);
    const std::string text = machine::GetEnv(var);
    if (text.empty()) {
      *error = var + " is not set: no line to use";
      return false;
    }
    machine::LineSpec spec;
    std::string err;
    if (!machine::ParseLineSpec(text, &spec, &err)) {
      *error = var + " is not understood (" + err + ")";
      return false;
    }
    if (spec.kind == "fd") {
      line->fd = spec.fd;
    } else if (spec.kind == "tty") {
      line->owner = machine::MakeLine(spec, &err);
      if (line->owner) line->fd = line->owner->HandOverFd();
      if (line->fd < 0) {
        *error = var + " cannot be opened (" + err + ")";
        return false;
      }
    } else {
      // PALVO hands over "none" when its call had ended before the transfer.
      *error = var + " is not a connected line (" + text + "): the call ended before the transfer could start";
      return false;
    }
  }
  struct stat st;
  if (fstat(line->fd, &st) != 0) {
    *error = "the line's descriptor " + std::to_string(line->fd) + " is not open";
    return false;
  }
  line->socket = S_ISSOCK(st.st_mode);
  if (!line->socket) {
    // Shared with the parent: put its flags back when done.
    line->saved_flags = fcntl(line->fd, F_GETFL);
    if (line->saved_flags >= 0) fcntl(line->fd, F_SETFL, line->saved_flags | O_NONBLOCK);
  }
  return true;
}

void CloseLine(Line* line) {
  if (line->saved_flags >= 0) fcntl(line->fd, F_SETFL, line->saved_flags);
  line->saved_flags = -1;
}

ssize_t LineRead(const Line& line, uint8_t* p, size_t n) {
  return line.socket ? recv(line.fd, p, n, MSG_DONTWAIT) : read(line.fd, p, n);
}

ssize_t LineWrite(const Line& line, iovec* iov, size_t cnt) {
  if (line.socket) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = cnt;
    return sendmsg(line.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return writev(line.fd, iov, static_cast<int>(cnt));
}

// The descriptor on which the program that files what arrives wants each
// final name before it is given (HSLINK_CLAIM_FD); -1 when none is set.
int ClaimFd() {
  const std::string text = machine::GetEnv("HSLINK_CLAIM_FD");
  if (text.empty()) return -1;
  char* end = nullptr;
  const long fd = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || fd < 0 || fd > INT32_MAX || fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
  return static_cast<int>(fd);
}

constexpr size_t kMaxPeerName = 64;

// The line's speed before the transfer has measured it: what the caller
// says, else the serial port's own setting, else the slowest line served.
constexpr double kSlowestLine = 2400;  // bit/s
constexpr double kBitsPerByte = 10;    // start, eight data bits, stop

double LineSpeed(const Options& opts, const Line& line) {
  if (opts.line_speed > 0) return opts.line_speed;
  if (!line.socket && isatty(line.fd)) {
    const long bps = machine::TtySpeed(line.fd);
    if (bps > 0) return static_cast<double>(bps);
  }
  return kSlowestLine;
}

constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kMaxIov = 256;
constexpr size_t kWriteChunk = 1u << 20;

}  // namespace

int Run(const std::vector<std::string>& args, const RunHooks& hooks) {
  auto complain = [&](const std::string& text) {
    if (hooks.errors) fprintf(hooks.errors, "hslink: %s\n", text.c_str());
  };
  const bool terminal = hooks.terminal >= 0 ? hooks.terminal == 1 : (hooks.console && isatty(fileno(hooks.console)));
  Progress progress(hooks.console, terminal);
  TransferLog log;

  Options opts;
  std::string error;
  const bool parsed = ParseOptions(args, &opts, &error);
  ApplyEnvironment(&opts);
  if (!opts.log.empty() && log.Open(opts.log) != 0) {
    complain("the log " + opts.log + " cannot be written");
    return 2;
  }
  // A transfer that did not start leaves a note as the log's last line: its
  // status character "!" tells PALVO that nothing moved and nothing was
  // answered, so it keeps the request lists for the next call.
  auto note_not_started = [&](const std::string& text) {
    std::string note = "! hslink " + text;
    std::replace(note.begin(), note.end(), ':', ' ');
    // The note keeps its paths' drive colons out: PALVO cuts a name at the first colon.
    log.Line(note);
  };
  // A fault before the transfer: say so, log every listed file as not sent,
  // leave the note and give up.
  auto fail = [&](const std::string& text, const std::vector<SendItem>& unsent) {
    complain(text);
    for (const auto& item : unsent) {
      FileReport r;
      r.status = 'e';
      r.outgoing = true;
      r.reason = text;
      log.Line(FormatLogLine(r, item.log_path));
    }
    note_not_started(text);
    log.Close();
    return 2;
  };
  if (!parsed) {
    if (hooks.errors) fputs(kUsage, hooks.errors);
    return fail(error, {});
  }

  // The files to send.
  std::vector<SendItem> outgoing;
  PathCache paths;
  for (const auto& list : opts.lists) {
    machine::dos::TextFile f;
    int err = f.Reset(list);
    if (err) return fail("cannot read the list " + list + " (DOS error " + std::to_string(err) + ")", {});
    while (!f.Eof()) {
      std::string line;
      err = f.ReadLn(line);
      if (err) return fail("cannot read the list " + list + " (DOS error " + std::to_string(err) + ")", {});
      line = Trim(line);
      if (line.empty()) continue;
      SendItem item;
      item.log_path = WithDrive(line);
      item.host_path = paths.Find(line);
      item.name = LastComponent(line);
      outgoing.push_back(std::move(item));
    }
    f.Close();
  }

  // The receive directory.
  std::string dir = opts.recv_dir;
  if (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':') dir.pop_back();
  const auto rd = machine::dos::Resolve(dir);
  struct stat st;
  if (rd.error != 0 || !rd.exists || stat(rd.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("the receive directory " + opts.recv_dir + " does not exist", outgoing);
  // Who the other side is (PALVO gives the other node's address): a file
  // from one side is never taken for another side's.
  const std::string peer = hooks.peer.empty() ? machine::GetEnv("HSLINK_PEER") : hooks.peer;
  ReceiveStore store(rd.host, opts.variants, hooks.threaded_store, ClaimFd(), peer.substr(0, kMaxPeerName));
  std::vector<ReceiveStore::Recovered> recovered;
  if (!store.Open(&error, static_cast<int64_t>(time(nullptr)), &recovered)) return fail(error, outgoing);
  // Files an earlier run had taken whole but not named are named now and
  // logged as received, so that this session files them.
  for (const auto& r : recovered) {
    FileReport rep;
    rep.status = 'H';
    rep.name = r.name;
    rep.sent_name = r.sent_name;
    rep.size = r.size;
    rep.reason = "received at an earlier call";
    const std::string path = JoinDosPath(opts.recv_dir, r.name);
    log.Line(FormatLogLine(rep, path));
    progress.End(rep, path);
  }

  Line line;
  if (!OpenLine(opts, hooks, &line, &error)) return fail(error, outgoing);

  EngineConfig cfg;
  cfg.block = opts.block;
  cfg.idle_limit = hooks.idle_limit > 0 ? hooks.idle_limit : opts.idle_limit;
  cfg.start_limit = hooks.start_limit > 0 ? hooks.start_limit : opts.start_limit;
  if (hooks.bye_limit > 0) cfg.bye_limit = hooks.bye_limit;
  if (hooks.stall_limit > 0) cfg.stall_limit = hooks.stall_limit;
  if (hooks.window > 0) cfg.window = hooks.window;
  cfg.line_rate = LineSpeed(opts, line) / kBitsPerByte;
  const size_t count = outgoing.size();
  Engine engine(cfg, std::move(outgoing), &store);
  engine.on_report = [&](const FileReport& r) {
    const std::string path = r.outgoing ? r.log_path : JoinDosPath(opts.recv_dir, r.name);
    log.Line(FormatLogLine(r, path));
    progress.End(r, path);
  };
  engine.on_start = [&](bool out, const Motion& m) { progress.Begin(out, m.name, m.size); };

  progress.Say("hslink: " + std::to_string(count) + " file(s) to send, receiving into " + opts.recv_dir);
  double now = Now();
  engine.Start(now);
  bool announced = false;
  double want_since = -1;  // since when output waits for the line
  std::vector<iovec> iov(kMaxIov);
  while (!engine.Finished()) {
    now = Now();
    engine.Tick(now);
    if (engine.Finished()) break;
    if (!announced && engine.Connected()) {
      progress.Say("hslink: connected");
      announced = true;
    }
    const bool want = engine.WantsWrite();
    if (!want) want_since = -1;
    else if (want_since < 0) want_since = now;
    if (want && now - want_since >= cfg.idle_limit) {
      engine.LineLost(now, "the line takes no data");
      break;
    }
    pollfd pf[3];
    nfds_t n = 0;
    pf[n++] = {line.fd, static_cast<short>(POLLIN | (want ? POLLOUT : 0)), 0};
    const int store_at = store.NotifyFd() >= 0 ? static_cast<int>(n) : -1;
    if (store_at >= 0) pf[n++] = {store.NotifyFd(), POLLIN, 0};
    const int stop_at = hooks.stop_fd >= 0 ? static_cast<int>(n) : -1;
    if (stop_at >= 0) pf[n++] = {hooks.stop_fd, POLLIN, 0};
    double wait = engine.NextDeadline() - now;
    if (terminal) wait = std::min(wait, 0.25);
    if (want) wait = std::min(wait, want_since + cfg.idle_limit - now);
    wait = std::clamp(wait, 0.0, 1.0);
    const int rc = poll(pf, n, static_cast<int>(std::ceil(wait * 1000)));
    now = Now();
    if (rc < 0 && errno != EINTR) {
      engine.Abort(now, std::string("poll failed: ") + strerror(errno));
      break;
    }
    if (rc <= 0) continue;
    if (stop_at >= 0 && (pf[stop_at].revents & POLLIN)) {
      engine.Abort(now, "stopped by a signal");
      break;
    }
    if (store_at >= 0 && (pf[store_at].revents & POLLIN)) engine.StoreReady(now);
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      for (int round = 0; round < 8 && !engine.Finished(); ++round) {
        uint8_t* space = engine.InputSpace(kReadChunk);
        const ssize_t got = LineRead(line, space, kReadChunk);
        if (got > 0) {
          engine.InputCommitted(static_cast<size_t>(got), now);
          if (static_cast<size_t>(got) < kReadChunk) break;
          continue;
        }
        if (got == 0) {
          engine.LineLost(now, "carrier lost");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          engine.LineLost(now, std::string("carrier lost (") + strerror(errno) + ")");
        }
        break;
      }
    }
    if ((pf[0].revents & POLLOUT) || (want && !(pf[0].revents & POLLIN))) {
      for (int round = 0; round < 8 && !engine.Finished(); ++round) {
        const size_t cnt = engine.Gather(iov.data(), iov.size(), kWriteChunk, now);
        if (cnt == 0) break;
        size_t total = 0;
        for (size_t i = 0; i < cnt; ++i) total += iov[i].iov_len;
        const ssize_t w = LineWrite(line, iov.data(), cnt);
        if (w < 0) {
          engine.Sent(0, now);
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            engine.LineLost(now, std::string("carrier lost (") + strerror(errno) + ")");
          break;
        }
        engine.Sent(static_cast<size_t>(w), now);
        want_since = now;
        if (static_cast<size_t>(w) < total) break;
      }
    }
    progress.Update(now, engine.Outgoing(), engine.Incoming());
  }
  // The last goodbye may still be on its way out.
  const double flush_until = Now() + 1.0;
  while (engine.WantsWrite() && Now() < flush_until) {
    pollfd pf{line.fd, POLLOUT, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    const size_t cnt = engine.Gather(iov.data(), iov.size(), kWriteChunk, Now());
    if (cnt == 0) break;
    const ssize_t w = LineWrite(line, iov.data(), cnt);
    if (w <= 0) break;
    engine.Sent(static_cast<size_t>(w), Now());
  }
  // Files that arrived whole are given their names even if the line went.
  if (!store.Drain(60)) complain("the disk did not finish writing in time");
  engine.StoreReady(Now());
  CloseLine(&line);
  progress.Clear();
  const bool ok = engine.AllOk() && !engine.Lost();
  if (!engine.Connected()) {
    // The other side was never heard: it could not start, or the call was gone.
    const std::string why = "the transfer did not start: " + engine.EndReason();
    complain(why);
    note_not_started(why);
  } else {
    progress.Say(std::string("hslink: ") + (ok ? "done" : "ended: " + engine.EndReason()));
  }
  if (hooks.stats) *hooks.stats = engine.stats();
  log.Close();
  return ok ? 0 : 1;
}

}  // namespace hslink
