// DOS file services on the Linux file system: drives, path lookup without
// regard to letter case, the directory search, delete, rename. Text files
// are in text_file.cpp. The rest stays in one file (some 770 lines) because
// every part of it reads or updates the directory index kept here.
#include "machine/dos/dos.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "machine/dos/dir_index.h"
#include "machine/dos/fold.h"
#include "machine/dos/link_rename.h"
#include "machine/runtime/runtime.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace machine::dos {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every look at the host file system for a name or a directory's names goes
// through these three, so that what a step costs can be counted
// (detail::HostLooks): a search that looked once for each of many names
// made a busy host pay for every packet its MAILIN held.
std::atomic<uint64_t> g_looks{0};
int StatHost(const std::string& host, struct stat* st) {
  g_looks.fetch_add(1, std::memory_order_relaxed);
  return ::stat(host.c_str(), st);
}
int LstatHost(const std::string& host, struct stat* st) {
  g_looks.fetch_add(1, std::memory_order_relaxed);
  return ::lstat(host.c_str(), st);
}
DIR* OpenDirHost(const std::string& host) {
  g_looks.fetch_add(1, std::memory_order_relaxed);
  return ::opendir(host.c_str());
}

std::mutex g_drive_mu;
std::optional<std::string> g_start_dir;  // C:'s default, fixed at first use

std::string StartDir() {
  std::lock_guard<std::mutex> lock(g_drive_mu);
  if (!g_start_dir) {
    char buf[PATH_MAX];
    g_start_dir = getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  }
  return *g_start_dir;
}

std::string JoinHost(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool IsDirectory(const std::string& host) {
  struct stat st;
  return StatHost(host, &st) == 0 && S_ISDIR(st.st_mode);
}

// An index of a directory's names by their upper-case form, so that looking
// a name up does not read the whole directory each time: it stays valid while
// the directory's inode and modification time are the ones it was built at.
// This process's own renames and deletions keep it up to date; any other
// change to the directory makes it be built anew. A change by another process
// within the same clock tick as one of ours can go unseen until the next
// change; every move is a rename that never replaces a file, so the worst such
// a miss can do is make one rename fail, as a name taken a moment ago does.
struct DirIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::unordered_set<std::string> upper;  // every name, upper-cased
  // The host spelling of a name, only where it is not the upper-case form
  // (of several that differ only in case, the upper-case one when it is
  // there, else the first in directory order).
  std::unordered_map<std::string, std::string> spelled;

  void Add(const std::string& host_name) {
    std::string key = UpperName(host_name);
    const bool first = upper.insert(key).second;
    if (key == host_name)
      spelled.erase(key);  // the upper-case spelling itself stands for its name, as FindEntry finds it
    else if (first)
      spelled.emplace(std::move(key), host_name);
  }
  void Remove(const std::string& host_name) {
    std::string key = UpperName(host_name);
    auto s = spelled.find(key);
    if ((s != spelled.end() ? s->second : key) != host_name) return;  // another spelling stands for it
    if (s != spelled.end()) spelled.erase(s);
    upper.erase(key);
  }
  std::optional<std::string> Find(const std::string& key) const {
    if (!upper.count(key)) return std::nullopt;
    auto s = spelled.find(key);
    return s != spelled.end() ? s->second : key;
  }
};

std::mutex g_index_mu;
std::unordered_map<std::string, DirIndex> g_index;  // by host directory path

bool SameStamp(const struct stat& st, const DirIndex& index) {
  return st.st_dev == index.dev && st.st_ino == index.ino && st.st_mtim.tv_sec == index.mtime.tv_sec &&
         st.st_mtim.tv_nsec == index.mtime.tv_nsec;
}

// Reads `dir` into `index`; false when it cannot be read.
bool BuildIndex(const std::string& dir, const struct stat& st, DirIndex* index) {
  DIR* d = OpenDirHost(dir);
  if (!d) return false;
  index->dev = st.st_dev;
  index->ino = st.st_ino;
  index->mtime = st.st_mtim;
  while (dirent* e = readdir(d)) index->Add(e->d_name);
  closedir(d);
  return true;
}

// Reads `dir` anew into the index, with g_index_mu held; `st` is its status
// taken just before. The index is kept only when the directory did not
// change while it was read; the one read is returned either way (in
// `scratch` when not kept), null when the directory cannot be read.
const DirIndex* ReadIndexLocked(const std::string& dir, const struct stat& st, DirIndex* scratch) {
  g_index.erase(dir);  // the stale one goes before the new one is read
  if (!BuildIndex(dir, st, scratch)) return nullptr;
  struct stat after;
  if (StatHost(dir, &after) == 0 && SameStamp(after, *scratch)) return &(g_index[dir] = std::move(*scratch));
  return scratch;
}

// Whether the index of `dir` is up to date now (before an operation of ours).
bool IndexFresh(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  auto it = g_index.find(dir);
  struct stat st;
  return it != g_index.end() && StatHost(dir, &st) == 0 && SameStamp(st, it->second);
}

// After an operation of ours that removed `gone` from and/or added `added` to
// `dir`: the index follows when it was fresh before, else it is dropped.
void NoteChange(const std::string& dir, bool was_fresh, const std::string& gone, const std::string& added) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  auto it = g_index.find(dir);
  if (it == g_index.end()) return;
  struct stat st;
  if (!was_fresh || StatHost(dir, &st) != 0) {
    g_index.erase(it);
    return;
  }
  if (!gone.empty()) it->second.Remove(gone);
  if (!added.empty()) it->second.Add(added);
  it->second.mtime = st.st_mtim;
}

// What a lookup saw of the entry it found: its lstat, when it looked at the
// name itself (not when the index answered).
struct EntryLook {
  bool seen = false;
  struct stat st {};
  // The entry's own status when it is no link (a link is followed by stat).
  bool Known() const { return seen && !S_ISLNK(st.st_mode); }
};

// The entry of `dir` whose name equals `name` without regard to case; when
// several do, the one spelled in upper case, else (while the directory is
// not indexed) the one spelled in lower case, else the first in directory
// order. `dir_st` is the directory's status when the caller has just taken
// it (a path walk has, from the step before), so it is not taken again.
std::optional<std::string> FindEntry(const std::string& dir, std::string_view name,
                                     const struct stat* dir_st = nullptr, EntryLook* look = nullptr) {
  const std::string key = UpperName(name);
  auto lookup = [&](const DirIndex& index) { return index.Find(key); };
  std::lock_guard<std::mutex> lock(g_index_mu);
  struct stat st;
  if (dir_st) {
    st = *dir_st;
  } else if (StatHost(dir, &st) != 0) {
    g_index.erase(dir);
    return std::nullopt;
  }
  auto it = g_index.find(dir);
  if (it != g_index.end() && SameStamp(st, it->second)) return lookup(it->second);
  // A name spelled in upper case, as this system writes every name, is found
  // by looking at it; the directory is read whole only for one that is not
  // there so spelled. The directories that all lines share (MAILWORK, MAILIN)
  // change all the time: reading one whole at every look made each call cost
  // more the more calls a host took at once.
  struct stat entry;
  if (LstatHost(JoinHost(dir, key), &entry) == 0) {
    if (look) *look = {true, entry};
    return key;
  }
  // The state files and their directory are spelled in lower case (hidden
  // names, never a DOS program's): looked at so spelled too, since the
  // state directory changes with every call's claim and a lock taken again
  // and again read it whole each time.
  std::string lower(key);
  for (char& c : lower) c = Lower(c);
  if (lower != key && LstatHost(JoinHost(dir, lower), &entry) == 0) {
    if (look) *look = {true, entry};
    return lower;
  }
  DirIndex scratch;
  const DirIndex* index = ReadIndexLocked(dir, st, &scratch);
  if (!index) return std::nullopt;
  return lookup(*index);
}

}  // namespace

namespace detail {

uint64_t HostLooks() { return g_looks.load(std::memory_order_relaxed); }

bool IndexFreshFor(const std::string& host_path) {
  size_t slash = host_path.find_last_of('/');
  return IndexFresh(slash == std::string::npos ? std::string(".") : host_path.substr(0, slash == 0 ? 1 : slash));
}

void NoteFileChange(const std::string& host_path, bool was_fresh, bool created) {
  size_t slash = host_path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : host_path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  NoteChange(dir, was_fresh, created ? "" : name, created ? name : "");
}

bool RemoveNoted(const std::string& host_path) {
  const bool fresh = IndexFreshFor(host_path);
  if (::unlink(host_path.c_str()) != 0) return false;
  NoteFileChange(host_path, fresh, false);
  return true;
}

bool SameFile(int fd, const std::string& host_path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && StatHost(host_path, &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace detail

std::string UpperName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

namespace {

std::pair<std::string, std::string> DirAndName(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return {".", host};
  return {slash == 0 ? "/" : host.substr(0, slash), host.substr(slash + 1)};
}

struct SplitPath {
  char drive = 'C';
  std::vector<std::string_view> parts;  // components, empty ones dropped
};

SplitPath Split(std::string_view path) {
  SplitPath out;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    out.drive = Upper(path[0]);
    path.remove_prefix(2);
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The directory part of a search pattern and its last component.
std::pair<std::string_view, std::string_view> SplitPattern(std::string_view pattern) {
  size_t sep = pattern.find_last_of("\\/");
  if (sep != std::string_view::npos) return {pattern.substr(0, sep + 1), pattern.substr(sep + 1)};
  if (pattern.size() >= 2 && pattern[1] == ':') return {pattern.substr(0, 2), pattern.substr(2)};
  return {std::string_view(), pattern};
}

// Name and extension of a pattern or name in the 11-character form of a DOS
// directory entry, blank-padded; "*" fills the rest of its field with "?".
std::string EntryForm(std::string_view text) {
  std::string out(11, ' ');
  size_t dot = text.find('.');
  std::string_view name = text.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto fill = [&out](std::string_view field, size_t at, size_t width) {
    for (size_t i = 0; i < width && i < field.size(); ++i) {
      if (field[i] == '*') {
        for (size_t j = i; j < width; ++j) out[at + j] = '?';
        return;
      }
      out[at + i] = Upper(field[i]);
    }
  };
  fill(name, 0, 8);
  fill(ext, 8, 3);
  return out;
}

bool ValidNameChar(unsigned char c) {
  if (c < 0x20) return false;
  switch (c) {
    case ' ': case '"': case '*': case '+': case ',': case '.': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '[': case '\\': case ']': case '|':
      return false;
    default:
      return true;
  }
}


}  // namespace

int ErrnoToDos(int err) {
  switch (err) {
    case 0:
      return kOk;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EXDEV:
      return kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EIO:
      return kDiskWriteFailure;
    default:  // EACCES, EPERM, EROFS, EEXIST, EISDIR and the rest
      return kAccessDenied;
  }
}

std::string DriveRoot(char letter) {
  letter = Upper(letter);
  if (letter < 'A' || letter > 'Z') return "";
  // Read every time, so that a changed setting (a test's setenv) counts at once.
  std::string root = GetEnv(std::string("PALVO_DRIVE_") + letter);
  if (root.empty()) {
    if (letter != 'C') return "";
    root = StartDir();
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

void ResetDriveMap() {
  std::lock_guard<std::mutex> lock(g_drive_mu);
  g_start_dir.reset();
}

namespace {

// Resolve, keeping what the walk saw of the last component: `last` is its
// status when `last_known` (a component found by its name, not through the
// index or a link, need not be looked at again).
Resolved ResolveSeen(std::string_view dos_path, struct stat* last, bool* last_known) {
  Resolved r;
  *last_known = false;
  // A name can never hold a NUL byte; one here would cut the host path short.
  if (dos_path.find('\0') != std::string_view::npos) {
    r.error = kPathNotFound;
    return r;
  }
  SplitPath split = Split(dos_path);
  std::string root = DriveRoot(split.drive);
  // The status of the directory the walk stands in, taken once a step.
  struct stat here;
  if (root.empty() || StatHost(root, &here) != 0 || !S_ISDIR(here.st_mode)) {
    r.error = kPathNotFound;
    return r;
  }
  // "." and ".." are resolved by name, and ".." never climbs above the
  // drive's root: a path can reach nothing outside its drive's directory.
  std::vector<std::string_view> parts;
  for (std::string_view p : split.parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (parts.empty()) {
        r.error = kPathNotFound;
        return r;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string host = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    EntryLook look;
    std::optional<std::string> entry = FindEntry(host, parts[i], &here, &look);
    bool last_part = i + 1 == parts.size();
    if (last_part) {
      r.exists = entry.has_value();
      r.host = JoinHost(host, entry ? std::string_view(*entry) : parts[i]);
      if (look.Known()) {
        *last = look.st;
        *last_known = true;
      }
      return r;
    }
    if (!entry) {
      r.error = kPathNotFound;
      return r;
    }
    host = JoinHost(host, *entry);
    if (look.Known()) here = look.st;
    else if (StatHost(host, &here) != 0) here.st_mode = 0;
    if (!S_ISDIR(here.st_mode)) {
      r.error = kPathNotFound;
      return r;
    }
  }
  r.host = host;  // the drive's root itself
  r.exists = true;
  *last = here;
  *last_known = true;
  return r;
}

// A path that must name a directory: kPathNotFound when it names nothing or
// something else; `st` its status.
Resolved ResolveDirectory(std::string_view dos_path, struct stat* st) {
  bool known;
  Resolved r = ResolveSeen(dos_path, st, &known);
  if (r.error == kOk && (!r.exists || (!known && StatHost(r.host, st) != 0) || !S_ISDIR(st->st_mode)))
    r.error = kPathNotFound;
  return r;
}

}  // namespace

Resolved Resolve(std::string_view dos_path) {
  struct stat last;
  bool known;
  return ResolveSeen(dos_path, &last, &known);
}

std::string PathProblem(std::string_view dos_path, Access want) {
  SplitPath split = Split(dos_path);
  const std::string shown(dos_path);
  const std::string setting = std::string("PALVO_DRIVE_") + split.drive;
  const std::string root = DriveRoot(split.drive);
  if (root.empty()) return shown + ": drive " + split.drive + ": is not set (" + setting + ")";
  auto reason = [](int err) { return std::string(strerror(err)); };
  struct stat st;
  const int root_error = StatHost(root, &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
  if (root_error != 0)
    return shown + ": drive " + split.drive + ": is " + root + " (" + setting + "): " + reason(root_error);
  // The Linux path as far as it is found, the rest as written; the first
  // part that is missing or no directory is the reason.
  std::vector<std::string_view> parts;
  for (std::string_view p : split.parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string host = root;
  std::string missing;
  int missing_error = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::string> entry = missing.empty() ? FindEntry(host, parts[i]) : std::nullopt;
    host = JoinHost(host, entry ? std::string_view(*entry) : parts[i]);
    if (!missing.empty()) continue;
    const bool last = i + 1 == parts.size();
    if (!entry && !(last && want == Access::kWrite)) {
      // A directory that cannot be listed hides its entries: that is the reason.
      auto [dir, name] = DirAndName(host);
      (void)name;
      const bool listable = access(dir.c_str(), R_OK | X_OK) == 0;
      missing = listable ? host : dir;
      missing_error = listable ? ENOENT : errno;
    } else if (entry && !last && !IsDirectory(host)) {
      missing = host;
      missing_error = ENOTDIR;
    }
  }
  const std::string head = shown + " (" + host + "): ";
  if (!missing.empty()) return head + (missing == host ? "" : missing + ": ") + reason(missing_error);
  if (StatHost(host, &st) != 0) {
    // Only a file to be written may be missing: then its directory must take it.
    auto [dir, name] = DirAndName(host);
    (void)name;
    if (access(dir.c_str(), W_OK | X_OK) != 0) return head + dir + ": " + reason(errno);
    return "";
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (want == Access::kDirectory && !is_dir) return head + reason(ENOTDIR);
  if (want != Access::kDirectory && is_dir) return head + reason(EISDIR);
  const int mode = want == Access::kRead ? R_OK : want == Access::kWrite ? W_OK : (R_OK | W_OK | X_OK);
  if (access(host.c_str(), mode) != 0) return head + reason(errno);
  return "";
}

// ---- Directory search --------------------------------------------------------

bool IsValid83(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return false;
    for (char c : ext)
      if (!ValidNameChar(static_cast<unsigned char>(c))) return false;
  }
  for (char c : base)
    if (!ValidNameChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || !IsValid83(name)) return false;
  std::string p = EntryForm(pattern);
  std::string n = EntryForm(name);
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != '?' && p[i] != n[i]) return false;
  return true;
}

std::vector<SearchRec> FindFiles(std::string_view pattern, uint8_t attr) {
  std::vector<SearchRec> found;
  auto [dir_part, name_pattern] = SplitPattern(pattern);
  if (name_pattern.empty()) return found;
  struct stat dir_st;
  Resolved dir = ResolveDirectory(dir_part, &dir_st);
  if (dir.error != kOk) return found;
  // A name without wildcards is looked up, not searched for.
  if (name_pattern.find_first_of("?*") == std::string_view::npos) {
    // A dot that ends the name gives it an empty extension: "README." is README.
    std::string_view name = name_pattern;
    if (name.find('.') + 1 == name.size()) name.remove_suffix(1);
    EntryLook look;
    std::optional<std::string> entry = IsValid83(name) ? FindEntry(dir.host, name, &dir_st, &look) : std::nullopt;
    struct stat st;
    if (look.Known()) st = look.st;
    if (entry && IsValid83(*entry) && (look.Known() || StatHost(JoinHost(dir.host, *entry), &st) == 0)) {
      SearchRec rec;
      rec.name = UpperName(*entry);
      if (S_ISREG(st.st_mode)) {
        rec.attr = kAttrArchive;
        if ((st.st_mode & S_IWUSR) == 0) rec.attr |= kAttrReadOnly;
        rec.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        rec.mtime = st.st_mtime;
        found.push_back(rec);
      } else if (S_ISDIR(st.st_mode) && (attr & kAttrDirectory)) {
        rec.attr = kAttrDirectory;
        found.push_back(rec);
      }
    }
    return found;
  }
  DIR* d = OpenDirHost(dir.host);
  if (!d) return found;
  std::unordered_set<std::string> seen;  // upper-case names already returned
  while (dirent* e = readdir(d)) {
    std::string_view host_name = e->d_name;
    if (!IsValid83(host_name) || !MatchPattern(name_pattern, host_name)) continue;
    std::string name = UpperName(host_name);
    // Of two host files that differ only in case, DOS sees the first.
    if (seen.count(name)) continue;
    struct stat st;
    if (StatHost(JoinHost(dir.host, host_name), &st) != 0) continue;  // e.g. a dangling link
    SearchRec rec;
    rec.name = name;
    if (S_ISREG(st.st_mode)) {
      rec.attr = kAttrArchive;
      if ((st.st_mode & S_IWUSR) == 0) rec.attr |= kAttrReadOnly;
      rec.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
      rec.mtime = st.st_mtime;
    } else if (S_ISDIR(st.st_mode) && (attr & kAttrDirectory)) {
      rec.attr = kAttrDirectory;
      rec.size = 0;
    } else {
      continue;  // devices, pipes, sockets, and directories not asked for
    }
    seen.insert(name);
    found.push_back(std::move(rec));
  }
  closedir(d);
  return found;
}

namespace {

using NameSet = std::unordered_set<std::string>;

// With g_index_mu held: reads `host_dir`, kept as the index when it did not
// change meanwhile (for the lookups that follow, such as a rename into it),
// else as the search's own in `own`.
const NameSet& KeepReading(const std::string& host_dir, const struct stat& st, std::unique_ptr<NameSet>* own) {
  DirIndex scratch;
  const DirIndex* index = ReadIndexLocked(host_dir, st, &scratch);
  if (index && index != &scratch) return index->upper;
  *own = std::make_unique<NameSet>(index ? std::move(scratch.upper) : NameSet{});
  return **own;
}

}  // namespace

DirNames::DirNames(std::string_view dos_dir) {
  struct stat st;
  Resolved dir = ResolveDirectory(dos_dir, &st);
  if (dir.error != kOk) return;
  host_ = dir.host;
  std::lock_guard<std::mutex> lock(g_index_mu);
  auto it = g_index.find(host_);
  if (it == g_index.end() || !SameStamp(st, it->second)) KeepReading(host_, st, &own_);
}

bool DirNames::Has(const std::string& upper_name) {
  if (host_.empty()) return false;
  if (own_) return own_->count(upper_name) > 0;
  std::lock_guard<std::mutex> lock(g_index_mu);
  auto it = g_index.find(host_);
  if (it != g_index.end()) return it->second.upper.count(upper_name) > 0;
  // The index went since (a change of ours found the directory changed by
  // someone else): read again. A directory gone since reads as empty.
  struct stat st {};
  (void)StatHost(host_, &st);
  return KeepReading(host_, st, &own_).count(upper_name) > 0;
}

// ---- Delete and rename --------------------------------------------------------

int Erase(std::string_view dos_path) {
  Resolved r = Resolve(dos_path);
  if (r.error != kOk) return r.error;
  if (!r.exists) return kFileNotFound;
  struct stat st;
  if (LstatHost(r.host, &st) == 0 && S_ISDIR(st.st_mode)) return kAccessDenied;
  auto [dir, name] = DirAndName(r.host);
  bool fresh = IndexFresh(dir);
  if (::unlink(r.host.c_str()) != 0) return ErrnoToDos(errno);
  NoteChange(dir, fresh, name, "");
  return kOk;
}

namespace {
thread_local bool t_rename_found_name_taken = false;
}  // namespace

bool LastRenameFoundNameTaken() { return t_rename_found_name_taken; }

namespace {

// The rename itself once both paths are known, the index kept up to date.
int RenameHost(const std::string& from_host, const std::string& to_host) {
  auto [src_dir, src_name] = DirAndName(from_host);
  auto [dst_dir, dst_name] = DirAndName(to_host);
  bool src_fresh = IndexFresh(src_dir);
  bool dst_fresh = src_dir == dst_dir ? src_fresh : IndexFresh(dst_dir);
  const int err = RenameNoReplaceHost(from_host, to_host);
  t_rename_found_name_taken = err == EEXIST;
  const int result = err == 0 ? kOk : ErrnoToDos(err);
  if (result != kOk) {
    // Perhaps a name taken by another process that the index has not seen
    // yet: whoever looks next reads the directories afresh.
    NoteChange(src_dir, false, "", "");
    NoteChange(dst_dir, false, "", "");
  } else {
    if (src_dir == dst_dir) {
      NoteChange(src_dir, src_fresh, src_name, dst_name);
    } else {
      NoteChange(src_dir, src_fresh, src_name, "");
      NoteChange(dst_dir, dst_fresh, "", dst_name);
    }
  }
  return result;
}

}  // namespace

int Rename(std::string_view from, std::string_view to) {
  t_rename_found_name_taken = false;
  Resolved src = Resolve(from);
  if (src.error != kOk) return src.error;
  if (!src.exists) return kFileNotFound;
  Resolved dst = Resolve(to);
  if (dst.error != kOk) return dst.error;
  if (Split(from).drive != Split(to).drive) return kNotSameDevice;
  // Taken in any letter case counts as taken.
  if (dst.exists) {
    t_rename_found_name_taken = true;
    return kAccessDenied;
  }
  return RenameHost(src.host, dst.host);
}

int RenameToFreeName(std::string_view from, std::string_view to) {
  t_rename_found_name_taken = false;
  Resolved src = Resolve(from);
  if (src.error != kOk) return src.error;
  if (!src.exists) return kFileNotFound;
  if (Split(from).drive != Split(to).drive) return kNotSameDevice;
  auto [dir_part, name] = SplitPattern(to);
  if (name.empty() || name == "." || name == "..") return kPathNotFound;
  struct stat dir_st;
  Resolved dir = ResolveDirectory(dir_part, &dir_st);
  if (dir.error != kOk) return dir.error;
  return RenameHost(src.host, JoinHost(dir.host, name));
}

namespace {

// Makes what was written to `host` durable; 0 or an errno.
int SyncHost(const std::string& host, int flags) {
  const int fd = ::open(host.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

int Replace(std::string_view from, std::string_view to) {
  Resolved src = Resolve(from);
  if (src.error != kOk) return src.error;
  if (!src.exists) return kFileNotFound;
  Resolved dst = Resolve(to);
  if (dst.error != kOk) return dst.error;
  auto [src_dir, src_name] = DirAndName(src.host);
  auto [dst_dir, dst_name] = DirAndName(dst.host);
  if (src_dir != dst_dir) return kAccessDenied;
  if (const int err = SyncHost(src.host, O_RDONLY)) return ErrnoToDos(err);
  const bool fresh = IndexFresh(src_dir);
  if (::rename(src.host.c_str(), dst.host.c_str()) != 0) {
    const int err = errno;
    NoteChange(src_dir, false, "", "");
    return ErrnoToDos(err);
  }
  NoteChange(src_dir, fresh, src_name, dst.exists ? "" : dst_name);
  // The new name stands once the directory's entry is on the disk as well.
  if (const int err = SyncHost(src_dir, O_RDONLY | O_DIRECTORY)) return ErrnoToDos(err);
  return kOk;
}

int RenameNoReplaceHost(const std::string& from_host, const std::string& to_host) {
  if (::renameat2(AT_FDCWD, from_host.c_str(), AT_FDCWD, to_host.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  return detail::RenameByLink(from_host, to_host);
}

namespace detail {

int RenameByLink(const std::string& from_host, const std::string& to_host) {
  // A hard link fails when the name is taken, and the old name goes only
  // once the new one stands. Plain rename(2) would replace a taken name.
  if (::link(from_host.c_str(), to_host.c_str()) != 0) return errno;
  if (::unlink(from_host.c_str()) != 0) {
    const int err = errno;
    ::unlink(to_host.c_str());
    return err;
  }
  return 0;
}

}  // namespace detail

}  // namespace machine::dos
