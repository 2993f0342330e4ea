#include "hslink/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "machine/dos/state_dir.h"

namespace hslink {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// A rewrite is due only well past the bounds, so that it is rare.
constexpr size_t kRewriteAt = kRecordEntries + kRecordEntries / 4;
constexpr int64_t kRewriteSlack = 24 * 3600;
constexpr int kReopenTries = 10;

// Opens the record and takes its lock, making sure the lock is on the file
// that stands under the name now (a rewrite may have replaced it).
int OpenLocked(const std::string& path, int flags, int* err) {
  for (int i = 0; i < kReopenTries; ++i) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      *err = errno;
      return -1;
    }
    struct stat a, b;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino)
      return fd;
    close(fd);
  }
  *err = EAGAIN;
  return -1;
}

}  // namespace

std::string HexField(const std::string& s) {
  if (s.empty()) return "-";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// A hex digit's value as FormatRecordLine writes it (lower case), -1 for
// any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool FromHexField(std::string_view h, std::string* out) {
  out->clear();
  if (h == "-") return true;
  if (h.size() % 2) return false;
  out->reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = HexValue(h[i]), b = HexValue(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

std::string FormatRecordLine(const RecordEntry& e) {
  char head[96];
  snprintf(head, sizeof head, "%" PRId64 " %" PRIu64 " %" PRId64 " %08" PRIx32 " ", e.stored_at, e.id.size,
           e.id.mtime, e.crc);
  return head + e.temp + " " + (e.revoked ? std::string("-") : e.name) + " " + HexField(e.id.sent_name) + " " +
         HexField(e.id.peer) + "\n";
}

namespace {

// The record's fields, and the most bytes each text field may hold.
enum Field { kStoredAt, kSize, kMtime, kCrc, kTemp, kName, kSent, kPeer, kFields };
constexpr size_t kMostTemp = 255, kMostName = 63, kMostHex = 519;
// A line written before the sender's name was recorded ends after kSent.
constexpr int kOldFields = kPeer;

template <typename T>
bool WholeNumber(std::string_view s, T* out, int base = 10) {
  const char* end = s.data() + s.size();
  auto [at, ec] = std::from_chars(s.data(), end, *out, base);
  return ec == std::errc() && at == end;
}

// Splits a line into its first `most` fields (blanks between); how many.
// Lines are read at every start of the transfer program, up to some ten
// thousand of them: split in place, without a copy or a scan of a format.
int SplitFields(std::string_view line, std::string_view* f, int most) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  int n = 0;
  for (size_t pos = 0; n < most;) {
    while (pos < line.size() && blank(line[pos])) ++pos;
    if (pos == line.size()) break;
    const size_t start = pos;
    while (pos < line.size() && !blank(line[pos])) ++pos;
    f[n++] = line.substr(start, pos - start);
  }
  return n;
}

// A file's identity as its line's fields spell it (size, time, sent name
// and sender, the older format's missing sender read as "-"): lines of one
// file are matched by text, and only a match is taken apart.
// False when the line has not the fields of either format.
bool LineKey(std::string_view line, std::string* key) {
  std::string_view f[kFields];
  const int n = SplitFields(line, f, kFields);
  if (n != kOldFields && n != kFields) return false;
  key->assign(f[kSize]).append(" ").append(f[kMtime]).append(" ").append(f[kSent]).append(" ");
  key->append(n == kFields ? f[kPeer] : std::string_view("-"));
  return true;
}

std::string IdentityKey(const FileIdentity& id) {
  return std::to_string(id.size) + " " + std::to_string(id.mtime) + " " + HexField(id.sent_name) + " " +
         HexField(id.peer);
}

struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    size_t h = std::hash<std::string>()(id.sent_name);
    for (size_t part : {std::hash<std::string>()(id.peer), static_cast<size_t>(id.size), static_cast<size_t>(id.mtime)})
      h = (h ^ part) * 0x100000001b3ull;  // FNV-1a's prime mixes each part in
    return h;
  }
};

}  // namespace

bool ParseRecordLine(std::string_view line, RecordEntry* e) {
  std::string_view f[kFields];
  const int n = SplitFields(line, f, kFields);
  if (n != kOldFields && n != kFields) return false;
  if (f[kTemp].size() > kMostTemp || f[kName].size() > kMostName || f[kSent].size() > kMostHex ||
      f[kPeer].size() > kMostHex || f[kCrc].size() > 8)
    return false;
  if (!WholeNumber(f[kStoredAt], &e->stored_at) || !WholeNumber(f[kSize], &e->id.size) ||
      !WholeNumber(f[kMtime], &e->id.mtime) || !WholeNumber(f[kCrc], &e->crc, 16))
    return false;
  e->temp = f[kTemp];
  e->name = f[kName];
  e->revoked = e->name == "-";
  if (n == kOldFields) f[kPeer] = "-";
  return FromHexField(f[kSent], &e->id.sent_name) && FromHexField(f[kPeer], &e->id.peer);
}

ReceivedRecord::ReceivedRecord(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/" + kRecordName) {}

ReceivedRecord::~ReceivedRecord() {
  if (read_fd_ >= 0) close(read_fd_);
}

void ReceivedRecord::ReadFrom(int fd, bool whole) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (whole) {
    text_.clear();
    read_to_ = 0;
    ino_ = st.st_ino;
  }
  if (static_cast<uint64_t>(st.st_size) <= read_to_) return;
  const size_t had = text_.size();
  text_.resize(had + static_cast<size_t>(st.st_size - static_cast<off_t>(read_to_)));
  size_t got = 0;
  while (had + got < text_.size()) {
    const ssize_t r = pread(fd, text_.data() + had + got, text_.size() - had - got, static_cast<off_t>(read_to_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // Only whole lines: another transfer may be writing the last one.
  const size_t last_nl = std::string_view(text_.data() + had, got).rfind('\n');
  const size_t whole_lines = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  text_.resize(had + whole_lines);
  read_to_ += whole_lines;
}

template <typename Fn>
void ReceivedRecord::ForEachLine(Fn fn, size_t from) const {
  const std::string_view all(text_);
  for (size_t pos = from, nl; (nl = all.find('\n', pos)) != std::string_view::npos; pos = nl + 1) fn(pos, all.substr(pos, nl - pos));
}

template <typename Fn>
void ReceivedRecord::ForEachLineHolding(std::string_view field, Fn fn) const {
  if (field.empty()) return;
  const char* base = text_.data();
  const char* end = base + text_.size();
  for (const char* at = base; at < end;) {
    const void* hit = memmem(at, static_cast<size_t>(end - at), field.data(), field.size());
    if (!hit) break;
    const char* h = static_cast<const char*>(hit);
    const char* after_field = h + field.size();
    // A whole field: a blank before it, a blank or the line's end after it
    // (FormatRecordLine puts one blank between fields and ends every line).
    if (h == base || h[-1] != ' ' || after_field == end || (*after_field != ' ' && *after_field != '\n')) {
      at = h + 1;
      continue;
    }
    const void* before = memrchr(base, '\n', static_cast<size_t>(h - base));
    const char* start = before ? static_cast<const char*>(before) + 1 : base;
    const char* stop = static_cast<const char*>(memchr(after_field, '\n', static_cast<size_t>(end - after_field)));
    if (!stop) stop = end;
    fn(static_cast<size_t>(start - base), std::string_view(start, static_cast<size_t>(stop - start)));
    at = stop + 1;
  }
}

// The newest line for `id` decides: an entry, or a taking back (false).
bool ReceivedRecord::Newest(const FileIdentity& id, size_t* at, RecordEntry* out) const {
  // A line is taken apart only when its fields are the file's as
  // FormatRecordLine writes them: many files arrive under the same name.
  const std::string want = IdentityKey(id), sent = HexField(id.sent_name);
  std::string key;
  bool any = false;
  size_t newest_at = 0;
  RecordEntry newest;
  auto take = [&](size_t pos, std::string_view line) {
    if (any && pos < newest_at) return;
    if (!LineKey(line, &key) || key != want) return;
    RecordEntry e;
    if (!ParseRecordLine(line, &e)) return;
    any = true;
    newest_at = pos;
    newest = std::move(e);
  };
  // Every line holds the name the file was sent under, in hex: only the
  // lines holding it as a field are looked at. An empty name is written
  // "-", as other fields may be: then every line.
  if (id.sent_name.empty())
    ForEachLine(take);
  else
    ForEachLineHolding(sent, take);
  if (!any || newest.revoked) return false;
  *at = newest_at;
  *out = std::move(newest);
  return true;
}

std::vector<RecordEntry> ReceivedRecord::Live() const {
  // Of each file its newest line, unless that takes it back; oldest first.
  std::unordered_map<FileIdentity, size_t, FileIdentityHash> newest;
  std::vector<std::pair<RecordEntry, bool>> lines;
  ForEachLine([&](size_t, std::string_view line) {
    RecordEntry e;
    if (!ParseRecordLine(line, &e)) return;
    auto [it, fresh] = newest.try_emplace(e.id, lines.size());
    if (!fresh) {
      lines[it->second].second = false;
      it->second = lines.size();
    }
    const bool in_force = !e.revoked;
    lines.emplace_back(std::move(e), in_force);
  });
  std::vector<RecordEntry> live;
  for (auto& [e, in_force] : lines)
    if (in_force) live.push_back(std::move(e));
  return live;
}

// Looks at what other transfers appended since the last look; opens the
// file afresh when a rewrite replaced it or it did not exist yet.
void ReceivedRecord::CatchUp() {
  struct stat st;
  if (read_fd_ >= 0 && fstat(read_fd_, &st) == 0 && st.st_nlink > 0) {
    if (static_cast<uint64_t>(st.st_size) > read_to_) ReadFrom(read_fd_, false);
    return;
  }
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = fd;
  struct stat now_st;
  ReadFrom(fd, !(fstat(fd, &now_st) == 0 && now_st.st_ino == ino_));
}

bool ReceivedRecord::Load(int64_t now, int* err) {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text_.clear();
    ino_ = read_to_ = 0;
    if (errno == ENOENT) return true;
    *err = errno;
    return false;
  }
  ReadFrom(fd, true);
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = fd;
  // The bounds are checked at every start: the lines are counted, and only
  // the oldest entry in force is taken apart.
  size_t lines = 0;
  bool first_seen = false, old = false;
  ForEachLine([&](size_t, std::string_view line) {
    ++lines;
    RecordEntry first;
    if (first_seen || !ParseRecordLine(line, &first) || first.revoked) return;
    first_seen = true;
    old = first.stored_at < now - kRecordAge - kRewriteSlack;
  });
  if (lines > kRewriteAt || old) {
    int e = 0;
    const int wfd = OpenLocked(path_, O_RDWR, &e);
    if (wfd >= 0) {
      Rewrite(wfd, now);
      close(wfd);
    }
  }
  return true;
}

// Keeps the newest entries within the bounds; runs under the file's lock.
// When the new file cannot be written the old one stays as it is.
void ReceivedRecord::Rewrite(int fd, int64_t now) {
  ReadFrom(fd, true);
  // An entry whose temporary file is still there is kept whatever its age:
  // that file is still to be given its name.
  auto pending = [&](const RecordEntry& e) {
    struct stat st;
    return stat((dir_ + "/" + e.temp).c_str(), &st) == 0;
  };
  // Only entries in force: superseded and taken-back ones go.
  const std::vector<RecordEntry> live = Live();
  std::vector<RecordEntry> keep;
  const size_t first_young = live.size() > kRecordEntries ? live.size() - kRecordEntries : 0;
  for (size_t i = 0; i < live.size(); ++i) {
    const RecordEntry& e = live[i];
    if ((i >= first_young && e.stored_at >= now - kRecordAge) || pending(e)) keep.push_back(e);
  }
  std::string text;
  for (const auto& e : keep) text += FormatRecordLine(e);
  const std::string fresh = path_ + ".new-" + std::to_string(getpid());
  const int nfd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nfd < 0) return;
  struct stat st;
  const bool ok = machine::dos::WriteAllTo(nfd, text) && fsync(nfd) == 0 && fstat(nfd, &st) == 0 &&
                  rename(fresh.c_str(), path_.c_str()) == 0;
  close(nfd);
  if (!ok) {
    unlink(fresh.c_str());
    return;
  }
  (void)machine::dos::SyncDirHost(dir_);
  text_ = std::move(text);
  ino_ = st.st_ino;
  read_to_ = text_.size();
  const int fresh_fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fresh_fd >= 0) {
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = fresh_fd;
  }
}

bool ReceivedRecord::Find(const FileIdentity& id, RecordEntry* out) {
  std::lock_guard<std::mutex> lock(mu_);
  CatchUp();
  size_t at = 0;
  return Newest(id, &at, out);
}

int ReceivedRecord::Append(const std::vector<RecordEntry>& entries, bool sync) {
  if (entries.empty()) return 0;
  std::string text;
  for (const auto& e : entries) text += FormatRecordLine(e);
  int err = 0;
  struct stat before;
  const bool existed = stat(path_.c_str(), &before) == 0;
  const int fd = OpenLocked(path_, O_RDWR | O_APPEND | O_CREAT, &err);  // read: the last byte
  if (fd < 0) return err;
  struct stat st;
  const off_t start = fstat(fd, &st) == 0 ? st.st_size : 0;
  // Nobody else wrote since this side last read it all: the file ends where
  // those lines ended. Otherwise a line torn by an earlier failed write is
  // ended first, so that it swallows none of these.
  bool known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = static_cast<uint64_t>(st.st_ino) == ino_ && static_cast<uint64_t>(start) == read_to_;
  }
  char last = '\n';
  if (!known && start > 0 && pread(fd, &last, 1, start - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
  errno = 0;
  if (!machine::dos::WriteAllTo(fd, text) || (sync && fdatasync(fd) != 0)) {
    err = errno ? errno : EIO;
    if (ftruncate(fd, start) != 0) {
      // Left torn: readers skip it and the next append ends it.
    }
    close(fd);
    return err;
  }
  close(fd);
  if (!existed) (void)machine::dos::SyncDirHost(dir_);
  // What was just written need not be read back, unless a look meanwhile
  // has read it already.
  std::lock_guard<std::mutex> lock(mu_);
  if (known && read_to_ == static_cast<uint64_t>(start) && static_cast<uint64_t>(st.st_ino) == ino_) {
    text_ += text;
    read_to_ += text.size();
  }
  return 0;
}

std::vector<RecordEntry> ReceivedRecord::Entries() {
  std::lock_guard<std::mutex> lock(mu_);
  return Live();
}

std::vector<RecordEntry> ReceivedRecord::EntriesNaming(const std::vector<std::string>& temps) {
  std::lock_guard<std::mutex> lock(mu_);
  // The lines naming one of the files, each looked at only as far as its
  // temporary file's name: a busy host's state directory holds a hidden
  // file or two for every call in progress.
  const std::unordered_set<std::string_view> wanted(temps.begin(), temps.end());
  if (wanted.empty()) return {};
  struct Named {
    size_t pos;       // offset of the line
    std::string key;  // its file's identity as IdentityKey spells it
    RecordEntry e;
  };
  std::vector<Named> named;
  ForEachLine([&](size_t pos, std::string_view line) {
    std::string_view f[kTemp + 1];
    RecordEntry e;
    if (SplitFields(line, f, kTemp + 1) == kTemp + 1 && wanted.count(f[kTemp]) && ParseRecordLine(line, &e))
      named.push_back({pos, IdentityKey(e.id), std::move(e)});
  });
  if (named.empty()) return {};
  // Each counts when it is its file's newest line and not a taking back,
  // as a look-up decides. Many calls file what they took at once: their
  // files' newest lines are found in one more pass from the first of them,
  // not a look-up each.
  std::unordered_map<std::string, size_t> newest;
  for (const Named& n : named) newest.emplace(n.key, std::string::npos);
  std::string key;
  ForEachLine([&](size_t pos, std::string_view line) {
    if (!LineKey(line, &key)) return;
    const auto it = newest.find(key);
    RecordEntry e;
    if (it != newest.end() && ParseRecordLine(line, &e)) it->second = pos;
  }, named.front().pos);
  std::vector<RecordEntry> out;
  for (Named& n : named)
    if (!n.e.revoked && newest.at(n.key) == n.pos) out.push_back(std::move(n.e));
  return out;
}

}  // namespace hslink
