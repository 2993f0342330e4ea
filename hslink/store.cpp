#include "hslink/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "hslink/names.h"
#include "machine/dos/names.h"
#include "hslink/wire.h"
#include "machine/dos/fold.h"
#include "machine/dos/link_rename.h"

namespace hslink {

namespace {

// Hidden names of this program in the receive directory. A partial is named
// after the file it holds; other temporary files after the process.
constexpr char kTempPrefix[] = ".hslink-t-";
constexpr char kOldTempPrefix[] = ".hslink-";  // "<pid>-<id>-<n>.tmp" of earlier versions
constexpr char kOldTempSuffix[] = ".tmp";
// A temporary file younger than this may be one that another transfer has
// just created and not locked yet.
constexpr int64_t kFreshTemp = 60;

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool EndsWith(const std::string& s, const char* p) {
  const size_t n = std::strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

std::atomic<unsigned> temp_counter{0};

// While a file arrives, what has been written is synced in steps of this
// size on the worker. A sync costs about in proportion to the data that the
// disk took since the last one (its cache is flushed), so these steps leave
// the sync before the rename only the last of them; starting write-back
// alone (sync_file_range) does not flush the cache and saves nothing there.
constexpr uint64_t kSyncStep = 2u << 20;
// Arriving data is written so that each write ends on a multiple of this in
// the file: writes that end elsewhere took a bulk transfer about a fifth
// longer here, with the syncs running while the file arrives.
constexpr uint64_t kWriteAlign = 64u << 10;
// Only pieces of at least this size (a fast line's frames) are aligned.
constexpr size_t kAlignFrom = 16u << 10;
// A sync not yet begun covers whatever is written until it begins, so more
// waiting ones than this would only hold descriptors.
constexpr size_t kWaitingSyncs = 2;
// Files up to this size may arrive in memory (never resumed: a cut-off one is
// sent again whole), while no more than kInMemoryWaiting bytes of them wait
// for the creator; beyond that they are written as they arrive.
constexpr uint64_t kInMemoryFile = 64u << 10;
constexpr uint64_t kInMemoryWaiting = 8u << 20;

// A complete file gets the time the sender gave it, before the sync that
// makes it durable (done where its data was written, not on the worker).
void SetSentTime(const ReceiveStore::Job& j) {
  if (j.identity.mtime <= 0) return;
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(j.identity.mtime);
  ts[1].tv_nsec = 0;
  futimens(j.temp.fd, ts);
}

// Opens a file and takes its lock without waiting; -1 with errno
// EWOULDBLOCK when another transfer holds it, or the error of the open.
int OpenUnlocked(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  return fd;
}

}  // namespace

ReceiveStore::ReceiveStore(std::string dir, bool variants, bool threaded, int claim_fd, std::string peer)
    : dir_(std::move(dir)),
      variants_(variants),
      threaded_(threaded),
      claim_fd_(claim_fd),
      peer_(std::move(peer)),
      record_(dir_) {
  if (threaded_) {
    if (pipe2(notify_, O_NONBLOCK | O_CLOEXEC) != 0) {
      threaded_ = false;
      notify_[0] = notify_[1] = -1;
    } else {
      worker_ = std::thread([this] { Worker(); });
      creator_ = std::thread([this] { Creator(); });
    }
  }
}

ReceiveStore::~ReceiveStore() {
  // The creator first: what it hands on is still finished by the worker.
  if (creator_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_creator_ = true;
    }
    cv_.notify_all();
    creator_.join();
  }
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  if (notify_[0] >= 0) close(notify_[0]);
  if (notify_[1] >= 0) close(notify_[1]);
}

bool ReceiveStore::Open(std::string* error, int64_t now, std::vector<Recovered>* recovered) {
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    *error = "receive directory cannot be read (" + std::string(strerror(errno)) + ")";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (StartsWith(name, kOldTempPrefix)) hidden_.insert(name);
      else names_.insert(machine::dos::UpperName(name));
    }
  }
  closedir(d);
  int err = 0;
  if (!record_.Load(now, &err)) {
    *error = "the record of received files cannot be read (" + std::string(strerror(err)) + ")";
    return false;
  }
  Sweep(RollForward(recovered), now);
  return true;
}

// Files an earlier run had recorded as stored but not yet named (it was
// stopped in between) are named now. One that another transfer holds is
// that transfer's to finish. Returns the recorded files still to be named,
// which the sweep must leave alone.
std::set<std::string> ReceiveStore::RollForward(std::vector<Recovered>* recovered) {
  std::set<std::string> keep;
  for (const auto& e : record_.Entries()) {
    if (!hidden_.count(e.temp)) continue;
    const int fd = OpenUnlocked(dir_ + "/" + e.temp, O_RDWR);
    if (fd < 0) {
      keep.insert(e.temp);
      continue;
    }
    // Only the very file the entry was made for. A file that is not what
    // its entry says never got its name, so the entry speaks for nothing
    // stored: its data did not reach the disk (the machine stopped while a
    // batch was synced), or the partial holds another file by now. The
    // entry is taken back; the file stays a partial.
    struct stat st;
    uint32_t crc = 0;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != e.id.size ||
        !PrefixDigests(fd, e.id.size, nullptr, &crc, nullptr) ||
        crc != e.crc) {
      close(fd);
      RecordEntry back = e;
      back.revoked = true;
      record_.Append({back});
      continue;
    }
    const Done d = Name(0, e.temp, fd, e.name);
    if (!d.ok) {
      keep.insert(e.temp);
      continue;
    }
    keep.erase(e.temp);
    hidden_.erase(e.temp);
    if (recovered) recovered->push_back({d.name, e.id.sent_name, e.id.size});
  }
  return keep;
}

// Removes what stopped transfers left that cannot be resumed, and partials
// (with their identity files) nobody took up within kPartialAge. Files another transfer holds and files
// the record still has to name are left alone.
void ReceiveStore::Sweep(const std::set<std::string>& pending, int64_t now) {
  for (auto it = hidden_.begin(); it != hidden_.end();) {
    const std::string& name = *it;
    const bool partial = StartsWith(name, kPartialPrefix);
    // An identity file whose partial is gone was left by a stop between the two.
    const bool orphan = StartsWith(name, kIdentityPrefix) && !hidden_.count(PartialOf(name));
    const bool temp = StartsWith(name, kTempPrefix) || EndsWith(name, kOldTempSuffix) ||
                      StartsWith(name, std::string(kRecordName) + ".new-") || orphan;
    const std::string path = dir_ + "/" + name;
    struct stat st;
    if ((!partial && !temp) || pending.count(name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++it;
      continue;
    }
    const int64_t age = now - static_cast<int64_t>(st.st_mtime);
    if ((partial && age < kPartialAge) || (temp && age < kFreshTemp)) {
      ++it;
      continue;
    }
    const int fd = OpenUnlocked(path, O_RDONLY);
    if (fd < 0) {
      ++it;
      continue;
    }
    unlink(path.c_str());
    if (partial) {
      RemoveIdentity(dir_, name);
      hidden_.erase(IdentityName(name));  // sorts before it: not `it`
    }
    close(fd);
    it = hidden_.erase(it);
  }
}

int ReceiveStore::Begin(const FileIdentity& id, Temp* t, uint64_t* held, uint32_t* held_crc, const Challenge* challenge,
                        Proof* proof) {
  *held = 0;
  *held_crc = 0;
  t->tail.clear();
  t->name = PartialName(id);
  const std::string path = dir_ + "/" + t->name;
  // Mostly the file is new: then there is nothing held to look at.
  t->fd = OpenUnlocked(path, O_RDWR | O_CREAT | O_EXCL);
  if (t->fd >= 0) {
    t->written = t->synced_to = 0;
    t->resumable = true;
    if (const int err = WriteIdentity(dir_, t->name, id)) {
      Discard(t);
      return err;
    }
    return 0;
  }
  if (errno == EEXIST) t->fd = OpenUnlocked(path, O_RDWR | O_CREAT);
  if (t->fd >= 0) {
    FileIdentity had;
    const bool known = ReadIdentity(dir_, t->name, &had);
    if (known && !SameIdentity(had, id)) {
      // Another file's partial under the same name: it stays for its own
      // sender, and this one arrives apart.
      close(t->fd);
      t->fd = -1;
      return BeginApart(t);
    }
    struct stat st;
    uint64_t have = fstat(t->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint32_t crc = 0;
    // More than the file holds, unreadable, or of nobody known: not a
    // prefix of this file.
    if (!known || have > id.size || (have > 0 && !PrefixDigests(t->fd, have, challenge, &crc, proof))) {
      if (ftruncate(t->fd, 0) != 0) {
        const int err = errno;
        Discard(t);
        return err;
      }
      have = 0;
      crc = 0;
      if (!known) {
        if (const int err = WriteIdentity(dir_, t->name, id)) {
          Discard(t);
          return err;
        }
      }
    }
    if (lseek(t->fd, static_cast<off_t>(have), SEEK_SET) < 0) {
      const int err = errno;
      Discard(t);
      return err;
    }
    t->written = t->synced_to = have;
    t->resumable = true;
    *held = have;
    *held_crc = crc;
    return 0;
  }
  if (errno != EWOULDBLOCK) {
    const int err = errno;
    t->name.clear();  // not ours: nothing to remove
    return err;
  }
  // The same file arrives on another line right now: receive it apart.
  return BeginApart(t);
}

int ReceiveStore::BeginApart(Temp* t) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    t->name = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
    t->fd = open((dir_ + "/" + t->name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (t->fd >= 0) {
      flock(t->fd, LOCK_EX | LOCK_NB);
      t->written = t->synced_to = 0;
      t->resumable = false;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno == EEXIST || errno == 0 ? EEXIST : errno;
  t->name.clear();
  return err;
}

int ReceiveStore::Restart(Temp* t) {
  t->tail.clear();
  if (ftruncate(t->fd, 0) != 0 || lseek(t->fd, 0, SEEK_SET) < 0) return errno;
  t->written = t->synced_to = 0;
  return 0;
}

int ReceiveStore::WriteOut(Temp* t, const uint8_t* p, size_t n) {
  iovec iov[2] = {{t->tail.data(), t->tail.size()}, {const_cast<uint8_t*>(p), n}};
  iovec* v = iov;
  int count = 2;
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) break;
    const ssize_t w = writev(t->fd, v, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The file holds a prefix of what arrived: the held bytes it took are
      // no longer held (the new ones come after all of them).
      const int err = w < 0 ? errno : ENOSPC;
      t->tail.erase(t->tail.begin(), t->tail.begin() + static_cast<long>(t->tail.size() - iov[0].iov_len));
      return err;
    }
    t->written += static_cast<uint64_t>(w);
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      const size_t take = std::min(left, v->iov_len);
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + take;
      v->iov_len -= take;
      left -= take;
      if (v->iov_len == 0) {
        ++v;
        --count;
      }
    }
  }
  t->tail.clear();
  return 0;
}

int ReceiveStore::Flush(Temp* t) { return t->tail.empty() ? 0 : WriteOut(t, nullptr, 0); }

int ReceiveStore::Write(Temp* t, const uint8_t* p, size_t n) {
  // The held-back bytes never reach past the next boundary after `written`,
  // so when the new ones do, the held ones and the new ones up to the last
  // boundary go out in one write. Small pieces (a slow line's frames) are
  // written at once, with whatever is held: there a piece held back would be
  // minutes of the line's time to lose if the program were killed.
  const uint64_t end = t->written + t->tail.size() + n;
  const uint64_t cut = n < kAlignFrom ? end : end / kWriteAlign * kWriteAlign;
  if (cut <= t->written) {
    t->tail.insert(t->tail.end(), p, p + n);
    return 0;
  }
  const size_t now = static_cast<size_t>(cut - t->written - t->tail.size());
  if (const int err = WriteOut(t, p, now)) return err;
  t->tail.assign(p + now, p + n);
  if (t->written - t->synced_to >= kSyncStep) {
    SyncAhead(t->fd);
    t->synced_to = t->written;
  }
  return 0;
}

// The worker syncs its own descriptor of the file, so the transfer may close
// the file meanwhile. Without a worker, write-back is only started.
void ReceiveStore::SyncAhead(int fd) {
  if (threaded_) {
    std::unique_lock<std::mutex> lock(mu_);
    if (syncs_.size() >= kWaitingSyncs) return;
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      syncs_.push_back({fd, own});
      lock.unlock();
      cv_.notify_all();
      return;
    }
  }
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void ReceiveStore::DropSyncs(int fd) {
  if (!threaded_ || fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = syncs_.begin(); it != syncs_.end();) {
    if (it->file != fd) {
      ++it;
      continue;
    }
    close(it->own);
    it = syncs_.erase(it);
  }
}

void ReceiveStore::Keep(Temp* t) {
  if (!t->resumable || t->fd < 0) {
    Discard(t);
    return;
  }
  DropSyncs(t->fd);
  Flush(t);  // what cannot be written now is offered again with the rest
  fdatasync(t->fd);
  SyncIdentity(dir_, t->name);
  close(t->fd);
  t->fd = -1;
  BoundPartials();
}

void ReceiveStore::SetRoom(const RoomLimits& limits, FreeSpaceFn free_space) {
  room_ = limits;
  free_space_ = std::move(free_space);
}

bool ReceiveStore::GiveWay(const PartialFile& p, const std::string& why) {
  const std::string path = dir_ + "/" + p.name;
  const int fd = OpenUnlocked(path, O_RDONLY);
  if (fd < 0) return false;
  unlink(path.c_str());
  RemoveIdentity(dir_, p.name);
  close(fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    hidden_.erase(p.name);
    hidden_.erase(IdentityName(p.name));
  }
  if (on_note) {
    const std::string whose = p.id.peer.empty() ? "an unknown sender" : p.id.peer;
    on_note("removed the partial of " + (p.id.sent_name.empty() ? p.name : p.id.sent_name) + " from " + whose + " (" +
            std::to_string(p.bytes) + " bytes) " + why);
  }
  return true;
}

bool ReceiveStore::MakeRoom(const FileIdentity& id, uint64_t need, std::string* why) {
  DiskSpace disk;
  // A disk that cannot tell its free space is left to say so when written.
  if (free_space_(dir_, &disk) != 0) return true;
  const uint64_t reserve = room_.Reserve(disk);
  auto usable = [&] { return disk.free > reserve ? disk.free - reserve : 0; };
  if (need <= usable()) return true;
  const std::string own = PartialName(id);
  std::vector<PartialFile> others;
  uint64_t could_free = 0;
  for (PartialFile& p : PartialsByRank(dir_, peer_)) {
    if (p.name == own) continue;
    could_free += p.bytes;
    others.push_back(std::move(p));
  }
  // Nothing is removed for a file that would not fit even then.
  if (need <= usable() + could_free) {
    for (const PartialFile& p : others) {
      if (!GiveWay(p, "to make room for " + id.sent_name)) continue;
      if (free_space_(dir_, &disk) != 0 || need <= usable()) return true;
    }
  }
  *why = "not enough free space: it needs " + std::to_string(need) + " bytes, the disk has " + std::to_string(disk.free) +
         " free and keeps " + std::to_string(reserve) + " (HSLINK_MIN_FREE)";
  return false;
}

void ReceiveStore::BoundPartials() {
  std::vector<PartialFile> all = PartialsByRank(dir_, peer_);
  uint64_t mine = 0, total = 0;
  for (const PartialFile& p : all) {
    total += p.bytes;
    if (p.id.peer == peer_) mine += p.bytes;
  }
  // This sender's partials come after the others' in rank, the oldest first.
  for (const PartialFile& p : all) {
    if (mine <= room_.partials_per_peer) break;
    if (p.id.peer != peer_ || !GiveWay(p, "to keep one sender's partials within HSLINK_PARTIALS_PEER")) continue;
    mine -= p.bytes;
    total -= p.bytes;
  }
  for (const PartialFile& p : all) {
    if (total <= room_.partials_all) break;
    if (access((dir_ + "/" + p.name).c_str(), F_OK) != 0) continue;  // gone above
    if (!GiveWay(p, "to keep all partials within HSLINK_PARTIALS_ALL")) continue;
    total -= p.bytes;
  }
}

void ReceiveStore::Discard(Temp* t) {
  DropSyncs(t->fd);
  t->tail.clear();
  if (!t->name.empty()) {
    unlink((dir_ + "/" + t->name).c_str());
    if (t->resumable) RemoveIdentity(dir_, t->name);
  }
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  t->name.clear();
}

bool ReceiveStore::Seen(const std::string& upper) const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_.count(upper) > 0;
}

bool ReceiveStore::Taken(const std::string& name) {
  const std::string upper = machine::dos::UpperName(name);
  struct stat st;
  return Seen(upper) || fstatat(AT_FDCWD, (dir_ + "/" + upper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void ReceiveStore::Claim(const std::string& name) {
  if (claim_fd_ < 0) return;
  const std::string line = name + "\n";
  // One write, so that lines of several files never mix.
  if (write(claim_fd_, line.data(), line.size()) < 0) {
    // The claim is for the program that files what arrived; the file itself is sound.
  }
}

ReceiveStore::Done ReceiveStore::Name(uint32_t id, const std::string& temp, int fd, const std::string& wanted) {
  Done d;
  d.id = id;
  const std::string from = dir_ + "/" + temp;
  for (int k = 0; k < 1000; ++k) {
    const std::string name = machine::dos::UpperName(k == 0 ? wanted : machine::dos::VariantName(wanted, k));
    if (k > 0 && name == machine::dos::UpperName(wanted)) break;  // variants ran out
    // Names seen in the directory are skipped; one taken since is found by
    // the rename, which never replaces.
    if (Seen(name)) {
      if (!variants_) break;
      continue;
    }
    Claim(name);
    const int err = machine::dos::RenameNoReplaceHost(from, dir_ + "/" + name);
    if (err == 0) {
      if (StartsWith(temp, kPartialPrefix)) RemoveIdentity(dir_, temp);
      std::lock_guard<std::mutex> lock(mu_);
      names_.insert(name);
      d.ok = true;
      d.name = name;
      close(fd);
      return d;
    }
    if (err != EEXIST) {
      d.err = err;
      close(fd);
      return d;
    }
    std::lock_guard<std::mutex> lock(mu_);
    names_.insert(name);
    if (!variants_) break;
  }
  d.refused = true;
  d.err = EEXIST;
  close(fd);
  return d;
}

// A batch of complete, checked files, their times already set: their data
// onto the disk (one sync for the batch), then their entries in
// the record, made durable, and only then their final names. A file whose
// data could not be synced is dropped; one whose entry could not be written
// stays a partial that the next offer completes at once.
void ReceiveStore::FinishBatch(std::deque<Job>& batch, std::vector<Done>* out) {
  std::vector<int> errs(batch.size(), 0);
  std::vector<RecordEntry> entries;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  auto entries_for = [&]() {
    entries.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      Job& j = batch[i];
      // Without variants a taken name refuses the file: it must not be recorded.
      if (errs[i] == 0 && !variants_ && Taken(j.name)) errs[i] = EEXIST;
      if (errs[i] == 0) entries.push_back({j.identity, j.crc, now, j.temp.name, machine::dos::UpperName(j.name)});
    }
  };
  int record_err = 0;
  if (batch.size() == 1) {
    // One file: its data, then its entry, each synced.
    if (fsync(batch[0].temp.fd) != 0) errs[0] = errno;
    entries_for();
    record_err = record_.Append(entries);
  } else {
    // A batch: the entries written first, then one sync of the file system
    // makes the data and the entries durable together. When that sync
    // fails the entries are taken back before anything is named.
    entries_for();
    record_err = record_.Append(entries, false);
    if (syncfs(batch[0].temp.fd) != 0) {
      const int e = errno;
      for (auto& x : errs) x = x ? x : e;
      for (auto& entry : entries) entry.revoked = true;
      if (record_err == 0) record_.Append(entries);
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    Job& j = batch[i];
    Done d;
    d.id = j.id;
    if (errs[i] == EEXIST) {
      d.refused = true;
      d.err = EEXIST;
      Discard(&j.temp);
    } else if (errs[i] != 0) {
      d.err = errs[i];
      Discard(&j.temp);
    } else if (record_err != 0) {
      d.err = record_err;
      Keep(&j.temp);
    } else {
      d = Name(j.id, j.temp.name, j.temp.fd, j.name);
      j.temp.fd = -1;
    }
    out->push_back(d);
  }
}

bool ReceiveStore::TakesInMemory(const FileIdentity& id) const {
  if (!threaded_ || id.size > kInMemoryFile) return false;
  const std::string partial = PartialName(id);
  std::lock_guard<std::mutex> lock(mu_);
  return fresh_bytes_ + id.size <= kInMemoryWaiting && !hidden_.count(partial);
}

void ReceiveStore::Finish(Job job) {
  if (threaded_ && job.temp.fd < 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fresh_bytes_ += job.data.size();
      fresh_.push_back(std::move(job));
      ++pending_;
    }
    cv_.notify_all();
    return;
  }
  // The sync before its name covers everything written.
  DropSyncs(job.temp.fd);
  if (const int err = Flush(&job.temp)) {
    Keep(&job.temp);
    std::lock_guard<std::mutex> lock(mu_);
    Failed(job.id, err);
    return;
  }
  SetSentTime(job);
  if (!threaded_) {
    std::deque<Job> one;
    one.push_back(std::move(job));
    std::vector<Done> out;
    FinishBatch(one, &out);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : out) done_.push_back(d);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    ++pending_;
  }
  cv_.notify_all();
}

void ReceiveStore::Announce() {
  const char b = 1;
  if (write(notify_[1], &b, 1) < 0) {
    // The pipe is full: the reader has a wake-up pending already.
  }
  cv_.notify_all();
}

void ReceiveStore::Failed(uint32_t id, int err) {
  Done d;
  d.id = id;
  d.err = err;
  done_.push_back(d);
  Announce();
}

void ReceiveStore::Creator() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_creator_ || !fresh_.empty(); });
    if (stop_creator_) break;  // what waits is not on the disk: the sender has no answer for it
    Job job = std::move(fresh_.front());
    fresh_.pop_front();
    lock.unlock();
    uint64_t held = 0;
    uint32_t held_crc = 0;
    // A partial of the same file made since the directory was read (by
    // another line, or an earlier try in this call) is emptied: all is here.
    int err = Begin(job.identity, &job.temp, &held, &held_crc);
    if (!err && held > 0) err = Restart(&job.temp);
    if (!err) err = Write(&job.temp, job.data.data(), job.data.size());
    if (!err) err = Flush(&job.temp);
    if (!err) SetSentTime(job);
    if (err) Discard(&job.temp);
    const size_t bytes = job.data.size();
    std::vector<uint8_t>().swap(job.data);
    lock.lock();
    fresh_bytes_ -= bytes;
    if (err) {
      --pending_;
      Failed(job.id, err);
      continue;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  pending_ -= fresh_.size();
  fresh_.clear();
  fresh_bytes_ = 0;
}

void ReceiveStore::Worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty() || !syncs_.empty(); });
    if (jobs_.empty()) {
      if (stop_) break;
      // Complete files first: their senders wait for the result.
      const int fd = syncs_.front().own;
      syncs_.pop_front();
      lock.unlock();
      fdatasync(fd);
      close(fd);
      lock.lock();
      continue;
    }
    std::deque<Job> batch;
    batch.swap(jobs_);
    lock.unlock();
    std::vector<Done> out;
    FinishBatch(batch, &out);
    lock.lock();
    for (auto& d : out) done_.push_back(d);
    pending_ -= batch.size();
    Announce();
  }
  // Stopped: a file still arriving is synced where it is kept.
  for (const auto& s : syncs_) close(s.own);
  syncs_.clear();
}

std::vector<ReceiveStore::Done> ReceiveStore::Collect() {
  if (notify_[0] >= 0) {
    char buf[64];
    while (read(notify_[0], buf, sizeof buf) > 0) {
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

size_t ReceiveStore::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_ + done_.size();
}

bool ReceiveStore::Drain(double seconds) {
  if (!threaded_) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return pending_ == 0; });
}

}  // namespace hslink
