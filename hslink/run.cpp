// Run in steps: read the send lists, open the receive directory and the line,
// pump the line until the transfer ends, then flush the goodbye, let the
// store finish and write the end.
#include "hslink/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "hslink/line_port.h"
#include "hslink/options.h"
#include "hslink/pump.h"
#include "hslink/report.h"
#include "hslink/store.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"

namespace hslink {

namespace {

constexpr int kExitOk = 0;          // every file went through
constexpr int kExitIncomplete = 1;  // some file did not, or the line was lost
constexpr int kExitUnusable = 2;    // the transfer could not start

constexpr size_t kMaxPeerName = 64;
constexpr double kBitsPerByte = 10;  // start, eight data bits, stop
constexpr double kDrainLimit = 60;   // seconds for the disk to finish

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

// Where a run speaks: error messages, the console and the transfer log.
struct Outputs {
  Outputs(const RunHooks& hooks, bool terminal) : errors(hooks.errors), progress(hooks.console, terminal) {}

  void Complain(const std::string& text) const {
    progress.Flush();  // in the order they were said
    if (errors) fprintf(errors, "hslink: %s\n", text.c_str());
  }
  // A file's line in the log and on the console.
  void Report(const FileReport& r, const std::string& dos_path) {
    log.Line(FormatLogLine(r, dos_path));
    progress.End(r, dos_path);
  }
  // A transfer that did not start leaves a note as the log's last line: its
  // status character "!" tells PALVO that nothing moved and nothing was
  // answered, so it keeps the request lists for the next call.
  void NoteNotStarted(const std::string& text) {
    std::string note = "! hslink " + text;
    // The note keeps its paths' drive colons out: PALVO cuts a name at the first colon.
    std::replace(note.begin(), note.end(), ':', ' ');
    log.Line(note);
  }
  // A fault before the transfer: say so, log every listed file as not sent,
  // leave the note and give up.
  int Fail(const std::string& text, const std::vector<SendItem>& unsent) {
    Complain(text);
    for (const auto& item : unsent) {
      FileReport r;
      r.status = 'e';
      r.outgoing = true;
      r.reason = text;
      log.Line(FormatLogLine(r, item.log_path));
    }
    NoteNotStarted(text);
    log.Close();
    return kExitUnusable;
  }

  FILE* errors;
  Progress progress;
  TransferLog log;
};

// The files to send, every list's lines in order; false with `error` set
// when a list cannot be read.
bool ReadSendLists(const std::vector<std::string>& lists, std::vector<SendItem>* items, std::string* error) {
  PathCache paths;
  for (const auto& list : lists) {
    machine::dos::TextFile f;
    int err = f.Reset(list);
    while (err == 0 && !f.Eof()) {
      std::string line;
      err = f.ReadLn(line);
      if (err) break;
      line = Trim(line);
      if (line.empty()) continue;
      SendItem item;
      item.log_path = WithDrive(line);
      item.host_path = paths.Find(line);
      item.name = LastComponent(line);
      items->push_back(std::move(item));
    }
    if (err) {
      *error = "cannot read the list " + list + " (DOS error " + std::to_string(err) + ")";
      return false;
    }
    f.Close();
  }
  return true;
}

// The Linux path of the receive directory; false when it is no directory.
bool FindReceiveDir(const std::string& recv_dir, std::string* host) {
  std::string dir = recv_dir;
  if (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':') dir.pop_back();
  const auto rd = machine::dos::Resolve(dir);
  struct stat st;
  if (rd.error != 0 || !rd.exists || stat(rd.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *host = rd.host;
  return true;
}

// Opens the store. Files an earlier run had taken whole but not named are
// named now and logged as received, so that this session files them.
bool OpenStore(ReceiveStore* store, const std::string& recv_dir, Outputs* out, std::string* error) {
  std::vector<ReceiveStore::Recovered> recovered;
  if (!store->Open(error, static_cast<int64_t>(time(nullptr)), &recovered)) return false;
  for (const auto& r : recovered) {
    FileReport rep;
    rep.status = 'H';
    rep.name = r.name;
    rep.sent_name = r.sent_name;
    rep.size = r.size;
    rep.reason = "received at an earlier call";
    out->Report(rep, JoinDosPath(recv_dir, r.name));
  }
  return true;
}

EngineConfig MakeConfig(const Options& opts, const RunHooks& hooks, const LinePort& line) {
  EngineConfig cfg;
  cfg.block = opts.block;
  cfg.idle_limit = hooks.idle_limit > 0 ? hooks.idle_limit : opts.idle_limit;
  cfg.start_limit = hooks.start_limit > 0 ? hooks.start_limit : opts.start_limit;
  if (hooks.bye_limit > 0) cfg.bye_limit = hooks.bye_limit;
  if (hooks.stall_limit > 0) cfg.stall_limit = hooks.stall_limit;
  if (hooks.window > 0) cfg.window = hooks.window;
  cfg.line_rate = line.Speed(opts) / kBitsPerByte;
  return cfg;
}

// The end on the console and in the log, and the exit code.
int Finish(const Engine& engine, const RunHooks& hooks, Outputs* out) {
  out->progress.Clear();
  const bool ok = engine.AllOk() && !engine.Lost();
  if (!engine.Connected()) {
    // The other side was never heard: it could not start, or the call was gone.
    const std::string why = "the transfer did not start: " + engine.EndReason();
    out->Complain(why);
    out->NoteNotStarted(why);
  } else {
    out->progress.Say(std::string("hslink: ") + (ok ? "done" : "ended: " + engine.EndReason()));
  }
  out->progress.Flush();
  if (hooks.stats) *hooks.stats = engine.stats();
  out->log.Close();
  return ok ? kExitOk : kExitIncomplete;
}

}  // namespace

int Run(const std::vector<std::string>& args, const RunHooks& hooks) {
  const bool terminal = hooks.terminal >= 0 ? hooks.terminal == 1 : (hooks.console && isatty(fileno(hooks.console)));
  Outputs out(hooks, terminal);

  Options opts;
  std::string error;
  const bool parsed = ParseOptions(args, &opts, &error);
  ApplyEnvironment(&opts);
  if (!opts.log.empty() && out.log.Open(opts.log) != 0) {
    out.Complain("the log " + opts.log + " cannot be written");
    return kExitUnusable;
  }
  if (!parsed) {
    if (hooks.errors) fputs(kUsage, hooks.errors);
    return out.Fail(error, {});
  }

  std::vector<SendItem> outgoing;
  if (!ReadSendLists(opts.lists, &outgoing, &error)) return out.Fail(error, {});

  std::string recv_host;
  if (!FindReceiveDir(opts.recv_dir, &recv_host))
    return out.Fail("the receive directory " + opts.recv_dir + " does not exist", outgoing);
  // Who the other side is (PALVO gives the other node's address): a file
  // from one side is never taken for another side's.
  const std::string peer = hooks.peer.empty() ? machine::GetEnv("HSLINK_PEER") : hooks.peer;
  ReceiveStore store(recv_host, opts.variants, hooks.threaded_store, ClaimFd(), peer.substr(0, kMaxPeerName));
  store.SetRoom(opts.room, hooks.free_space ? hooks.free_space : FreeSpaceFn(DiskFreeSpace));
  store.on_note = [&out](const std::string& note) { out.progress.Say("hslink: " + note); };
  if (!OpenStore(&store, opts.recv_dir, &out, &error)) return out.Fail(error, outgoing);

  LinePort line;
  if (!line.Open(opts, hooks.line_fd, &error)) return out.Fail(error, outgoing);

  const EngineConfig cfg = MakeConfig(opts, hooks, line);
  const size_t count = outgoing.size();
  Engine engine(cfg, std::move(outgoing), &store);
  engine.on_report = [&](const FileReport& r) {
    out.Report(r, r.outgoing ? r.log_path : JoinDosPath(opts.recv_dir, r.name));
  };
  engine.on_start = [&](bool sending, const Motion& m) { out.progress.Begin(sending, m.name, m.size); };
  out.progress.Say("hslink: " + std::to_string(count) + " file(s) to send, receiving into " + opts.recv_dir);

  Pump pump(&engine, &store, &line, &out.progress, hooks.stop_fd, terminal, cfg.idle_limit);
  pump.Run();
  pump.FlushGoodbye();
  // Files that arrived whole are given their names even if the line went.
  if (!pump.DrainStore(kDrainLimit)) out.Complain("the disk did not finish writing in time");
  line.Close();
  return Finish(engine, hooks, &out);
}

}  // namespace hslink
