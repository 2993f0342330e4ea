#include "hslink/store_finish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "machine/dos/fold.h"

namespace hslink {

namespace {

// A sync not yet begun covers whatever is written until it begins, so more
// waiting ones than this would only hold descriptors.
constexpr size_t kWaitingSyncs = 2;

}  // namespace

Finisher::Finisher(std::string dir, bool threaded, ReceivedRecord* record, NameIndex* names,
                   std::function<void(ArrivingFile*)> keep)
    : dir_(std::move(dir)), threaded_(threaded), record_(record), names_(names), keep_(std::move(keep)) {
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

Finisher::~Finisher() {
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

uint64_t Finisher::WaitingInMemory() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fresh_bytes_;
}

int Finisher::Write(ArrivingFile* t, const uint8_t* p, size_t n) {
  bool sync_due = false;
  if (const int err = t->Write(p, n, &sync_due)) return err;
  if (sync_due) SyncAhead(t->fd);
  return 0;
}

// The worker syncs its own descriptor of the file, so the transfer may close
// the file meanwhile. Without a worker, write-back is only started.
void Finisher::SyncAhead(int fd) {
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

void Finisher::DropSyncs(int fd) {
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

void Finisher::Discard(ArrivingFile* t) {
  DropSyncs(t->fd);
  t->Remove(dir_);
}

// A batch of complete, checked files, their times already set: their data
// onto the disk (one sync for the batch), then their entries in
// the record, made durable, and only then their final names. A file whose
// data could not be synced is dropped; one whose entry could not be written
// stays a partial that the next offer completes at once.
void Finisher::FinishBatch(std::deque<FinishJob>& batch, std::vector<FileDone>* out) {
  std::vector<int> errs(batch.size(), 0);
  std::vector<RecordEntry> entries;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  auto entries_for = [&]() {
    entries.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      FinishJob& j = batch[i];
      // Without variants a taken name refuses the file: it must not be recorded.
      if (errs[i] == 0 && !names_->variants() && names_->Taken(j.name)) errs[i] = EEXIST;
      if (errs[i] == 0) entries.push_back({j.identity, j.crc, now, j.temp.name, machine::dos::UpperName(j.name)});
    }
  };
  int record_err = 0;
  if (batch.size() == 1) {
    // One file: its data, then its entry, each synced.
    if (fsync(batch[0].temp.fd) != 0) errs[0] = errno;
    entries_for();
    record_err = record_->Append(entries);
  } else {
    // A batch: the entries written first, then one sync of the file system
    // makes the data and the entries durable together. When that sync
    // fails the entries are taken back before anything is named.
    entries_for();
    record_err = record_->Append(entries, false);
    if (syncfs(batch[0].temp.fd) != 0) {
      const int e = errno;
      for (auto& x : errs) x = x ? x : e;
      for (auto& entry : entries) entry.revoked = true;
      if (record_err == 0) record_->Append(entries);
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    FinishJob& j = batch[i];
    FileDone d;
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
      keep_(&j.temp);
    } else {
      d = names_->Name(j.id, j.temp.name, j.temp.fd, j.name);
      j.temp.fd = -1;
    }
    out->push_back(d);
  }
}

void Finisher::Finish(FinishJob job) {
  if (threaded_ && job.temp.in_memory) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fresh_bytes_ += job.temp.data.size();
      fresh_.push_back(std::move(job));
      ++pending_;
    }
    cv_.notify_all();
    return;
  }
  // The sync before its name covers everything written.
  DropSyncs(job.temp.fd);
  if (const int err = job.temp.Flush()) {
    keep_(&job.temp);
    std::lock_guard<std::mutex> lock(mu_);
    Failed(job.id, err);
    return;
  }
  SetSentTime(job.temp.fd, job.identity.mtime);
  if (!threaded_) {
    std::deque<FinishJob> one;
    one.push_back(std::move(job));
    std::vector<FileDone> out;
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

void Finisher::Announce() {
  const char b = 1;
  if (write(notify_[1], &b, 1) < 0) {
    // The pipe is full: the reader has a wake-up pending already.
  }
  cv_.notify_all();
}

void Finisher::Failed(uint32_t id, int err) {
  FileDone d;
  d.id = id;
  d.err = err;
  done_.push_back(d);
  Announce();
}

void Finisher::Creator() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_creator_ || !fresh_.empty(); });
    if (stop_creator_) break;  // what waits is not on the disk: the sender has no answer for it
    FinishJob job = std::move(fresh_.front());
    fresh_.pop_front();
    lock.unlock();
    std::vector<uint8_t> data = std::move(job.temp.data);
    job.temp = ArrivingFile{};
    job.temp.whole = true;
    uint64_t held = 0;
    uint32_t held_crc = 0;
    // A partial of the same file made since the directory was read (by
    // another line, or an earlier try in this call) is emptied: all is here.
    int err = job.temp.Begin(dir_, job.identity, &held, &held_crc, nullptr, nullptr);
    if (!err && held > 0) err = job.temp.Restart();
    if (!err) err = Write(&job.temp, data.data(), data.size());
    if (!err) err = job.temp.Flush();
    if (!err) SetSentTime(job.temp.fd, job.identity.mtime);
    if (err) Discard(&job.temp);
    const size_t bytes = data.size();
    std::vector<uint8_t>().swap(data);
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

void Finisher::Worker() {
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
    std::deque<FinishJob> batch;
    batch.swap(jobs_);
    lock.unlock();
    std::vector<FileDone> out;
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

std::vector<FileDone> Finisher::Collect() {
  if (notify_[0] >= 0) {
    char buf[64];
    while (read(notify_[0], buf, sizeof buf) > 0) {
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FileDone> out;
  out.swap(done_);
  return out;
}

size_t Finisher::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_ + done_.size();
}

bool Finisher::Drain(double seconds) {
  if (!threaded_) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return pending_ == 0; });
}

}  // namespace hslink
