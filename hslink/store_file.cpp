#include "hslink/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "hslink/partial.h"

namespace hslink {

namespace {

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

}  // namespace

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

void SetSentTime(int fd, int64_t mtime) {
  if (mtime <= 0) return;
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[1].tv_nsec = 0;
  futimens(fd, ts);
}

int ArrivingFile::Begin(const std::string& dir, const FileIdentity& id, uint64_t* held, uint32_t* held_crc,
                        const Challenge* challenge, Proof* proof) {
  *held = 0;
  *held_crc = 0;
  tail.clear();
  name = PartialName(id);
  const std::string path = dir + "/" + name;
  // Mostly the file is new: then there is nothing held to look at.
  fd = OpenUnlocked(path, O_RDWR | O_CREAT | O_EXCL);
  if (fd >= 0) {
    written = synced_to = 0;
    resumable = !whole;
    if (whole) return 0;
    if (const int err = WriteIdentity(dir, name, id)) {
      Remove(dir);
      return err;
    }
    return 0;
  }
  if (errno == EEXIST) fd = OpenUnlocked(path, O_RDWR | O_CREAT);
  if (fd >= 0) {
    FileIdentity had;
    const bool known = ReadIdentity(dir, name, &had);
    if (known && !SameIdentity(had, id)) {
      // Another file's partial under the same name: it stays for its own
      // sender, and this one arrives apart.
      close(fd);
      fd = -1;
      return BeginApart(dir);
    }
    struct stat st;
    uint64_t have = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint32_t crc = 0;
    // More than the file holds, unreadable, or of nobody known: not a
    // prefix of this file.
    if (!known || have > id.size || (have > 0 && !PrefixDigests(fd, have, challenge, &crc, proof))) {
      if (ftruncate(fd, 0) != 0) {
        const int err = errno;
        Remove(dir);
        return err;
      }
      have = 0;
      crc = 0;
      if (!known) {
        if (const int err = WriteIdentity(dir, name, id)) {
          Remove(dir);
          return err;
        }
      }
    }
    if (lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0) {
      const int err = errno;
      Remove(dir);
      return err;
    }
    written = synced_to = have;
    resumable = true;
    *held = have;
    *held_crc = crc;
    return 0;
  }
  if (errno != EWOULDBLOCK) {
    const int err = errno;
    name.clear();  // not ours: nothing to remove
    return err;
  }
  // The same file arrives on another line right now: receive it apart.
  return BeginApart(dir);
}

int ArrivingFile::BeginApart(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
    fd = open((dir + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);
      written = synced_to = 0;
      resumable = false;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno == EEXIST || errno == 0 ? EEXIST : errno;
  name.clear();
  return err;
}

int ArrivingFile::Restart() {
  tail.clear();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) return errno;
  written = synced_to = 0;
  return 0;
}

int ArrivingFile::WriteOut(const uint8_t* p, size_t n) {
  iovec iov[2] = {{tail.data(), tail.size()}, {const_cast<uint8_t*>(p), n}};
  iovec* v = iov;
  int count = 2;
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) break;
    const ssize_t w = writev(fd, v, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The file holds a prefix of what arrived: the held bytes it took are
      // no longer held (the new ones come after all of them).
      const int err = w < 0 ? errno : ENOSPC;
      tail.erase(tail.begin(), tail.begin() + static_cast<long>(tail.size() - iov[0].iov_len));
      return err;
    }
    written += static_cast<uint64_t>(w);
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
  tail.clear();
  return 0;
}

int ArrivingFile::Flush() { return tail.empty() ? 0 : WriteOut(nullptr, 0); }

int ArrivingFile::Write(const uint8_t* p, size_t n, bool* sync_due) {
  if (in_memory) {
    data.insert(data.end(), p, p + n);
    return 0;
  }
  // The held-back bytes never reach past the next boundary after `written`,
  // so when the new ones do, the held ones and the new ones up to the last
  // boundary go out in one write. Small pieces (a slow line's frames) are
  // written at once, with whatever is held: there a piece held back would be
  // minutes of the line's time to lose if the program were killed.
  const uint64_t end = written + tail.size() + n;
  const uint64_t cut = n < kAlignFrom ? end : end / kWriteAlign * kWriteAlign;
  if (cut <= written) {
    tail.insert(tail.end(), p, p + n);
    return 0;
  }
  const size_t now = static_cast<size_t>(cut - written - tail.size());
  if (const int err = WriteOut(p, now)) return err;
  tail.assign(p + now, p + n);
  if (written - synced_to >= kSyncStep) {
    *sync_due = true;
    synced_to = written;
  }
  return 0;
}

bool ArrivingFile::Keep(const std::string& dir) {
  if (!resumable || fd < 0) return false;
  Flush();  // what cannot be written now is offered again with the rest
  fdatasync(fd);
  SyncIdentity(dir, name);
  close(fd);
  fd = -1;
  return true;
}

void ArrivingFile::Remove(const std::string& dir) {
  tail.clear();
  std::vector<uint8_t>().swap(data);
  in_memory = false;
  if (!name.empty()) {
    unlink((dir + "/" + name).c_str());
    if (resumable) RemoveIdentity(dir, name);
  }
  if (fd >= 0) close(fd);
  fd = -1;
  name.clear();
}

}  // namespace hslink
