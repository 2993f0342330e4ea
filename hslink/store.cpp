#include "hslink/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "hslink/names.h"

namespace hslink {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Renames without ever replacing: renameat2's no-replace flag, or where the
// file system lacks it, a hard link and an unlink.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

std::atomic<unsigned> temp_counter{0};

// Write-back is started in steps of this size while a file arrives, so that
// the sync before its rename has little left to do.
constexpr uint64_t kWriteBackStep = 4u << 20;

}  // namespace

ReceiveStore::ReceiveStore(std::string dir, bool variants, bool threaded)
    : dir_(std::move(dir)), variants_(variants), threaded_(threaded) {
  if (threaded_) {
    if (pipe2(notify_, O_NONBLOCK | O_CLOEXEC) != 0) {
      threaded_ = false;
      notify_[0] = notify_[1] = -1;
    } else {
      worker_ = std::thread([this] { Worker(); });
    }
  }
}

ReceiveStore::~ReceiveStore() {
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

bool ReceiveStore::Open(std::string* error) {
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    *error = "receive directory cannot be read (" + std::string(strerror(errno)) + ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  while (dirent* e = readdir(d)) names_.insert(Upper(e->d_name));
  closedir(d);
  return true;
}

int ReceiveStore::Create(uint32_t id, Temp* t) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    t->path = dir_ + "/.hslink-" + std::to_string(getpid()) + "-" + std::to_string(id) + "-" +
              std::to_string(temp_counter++) + ".tmp";
    t->fd = open(t->path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (t->fd >= 0) {
      t->written = t->synced_to = 0;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int ReceiveStore::Write(Temp* t, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(t->fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    p += w;
    n -= static_cast<size_t>(w);
    t->written += static_cast<uint64_t>(w);
  }
  if (t->written - t->synced_to >= kWriteBackStep) {
    sync_file_range(t->fd, static_cast<off_t>(t->synced_to), static_cast<off_t>(t->written - t->synced_to),
                    SYNC_FILE_RANGE_WRITE);
    t->synced_to = t->written;
  }
  return 0;
}

void ReceiveStore::Discard(Temp* t) {
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  if (!t->path.empty()) unlink(t->path.c_str());
  t->path.clear();
}

bool ReceiveStore::NameTaken(const std::string& upper) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (names_.count(upper)) return true;
  }
  struct stat st;
  return fstatat(AT_FDCWD, (dir_ + "/" + upper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ReceiveStore::Taken(const std::string& name) { return NameTaken(Upper(name)); }

ReceiveStore::Done ReceiveStore::FinishOne(Job& job) {
  Done d;
  d.id = job.id;
  if (job.temp.fd >= 0) close(job.temp.fd);
  job.temp.fd = -1;
  for (int k = 0; k < 1000; ++k) {
    const std::string name = Upper(k == 0 ? job.name : VariantName(job.name, k));
    if (k > 0 && name == Upper(job.name)) break;  // variants ran out
    if (NameTaken(name)) {
      if (!variants_) break;
      continue;
    }
    const int err = RenameNoReplace(job.temp.path, dir_ + "/" + name);
    if (err == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      names_.insert(name);
      d.ok = true;
      d.name = name;
      return d;
    }
    if (err != EEXIST) {
      d.err = err;
      unlink(job.temp.path.c_str());
      return d;
    }
    std::lock_guard<std::mutex> lock(mu_);
    names_.insert(name);
    if (!variants_) break;
  }
  d.refused = true;
  d.err = EEXIST;
  unlink(job.temp.path.c_str());
  return d;
}

namespace {

// The file's time as the sender had it, then its data and that time onto
// the disk before it gets its name. A batch of files shares one syncfs.
int SyncBatch(std::deque<ReceiveStore::Job>& batch, std::vector<int>* errs) {
  for (auto& j : batch) {
    if (j.mtime > 0) {
      timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      ts[1].tv_sec = static_cast<time_t>(j.mtime);
      ts[1].tv_nsec = 0;
      futimens(j.temp.fd, ts);
    }
  }
  errs->assign(batch.size(), 0);
  if (batch.size() == 1) {
    if (fsync(batch[0].temp.fd) != 0) (*errs)[0] = errno;
  } else if (syncfs(batch[0].temp.fd) != 0) {
    const int e = errno;
    for (auto& x : *errs) x = e;
  }
  return 0;
}

}  // namespace

void ReceiveStore::Finish(Job job) {
  if (!threaded_) {
    std::deque<Job> one;
    one.push_back(std::move(job));
    std::vector<int> errs;
    SyncBatch(one, &errs);
    Done d;
    if (errs[0] != 0) {
      d.id = one[0].id;
      d.err = errs[0];
      Discard(&one[0].temp);
    } else {
      d = FinishOne(one[0]);
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(d);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    ++pending_;
  }
  cv_.notify_all();
}

void ReceiveStore::Worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::deque<Job> batch;
    batch.swap(jobs_);
    lock.unlock();
    std::vector<int> errs;
    SyncBatch(batch, &errs);
    std::vector<Done> out;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (errs[i] != 0) {
        Done d;
        d.id = batch[i].id;
        d.err = errs[i];
        Discard(&batch[i].temp);
        out.push_back(d);
      } else {
        out.push_back(FinishOne(batch[i]));
      }
    }
    lock.lock();
    for (auto& d : out) done_.push_back(d);
    pending_ -= batch.size();
    const char b = 1;
    if (write(notify_[1], &b, 1) < 0) {
      // The pipe is full: the reader has a wake-up pending already.
    }
    cv_.notify_all();
  }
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
