// The finishing of complete files, off the line's thread: a worker syncs,
// records and names them in batches, and syncs arriving files in steps; a
// creator writes out the files that arrived in memory first. Without
// threads every file is finished where it is handed over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hslink/record.h"
#include "hslink/store_file.h"
#include "hslink/store_names.h"

namespace hslink {

// A complete, checked file handed over for its final name.
struct FinishJob {
  uint32_t id = 0;
  ArrivingFile temp;  // held in memory: not created yet
  std::string name;   // wanted 8.3 name
  FileIdentity identity;
  uint32_t crc = 0;   // of the whole file
};

class Finisher {
 public:
  // `keep` keeps a partial whose entry could not be recorded (the store's
  // Keep, which also bounds the partials).
  Finisher(std::string dir, bool threaded, ReceivedRecord* record, NameIndex* names,
           std::function<void(ArrivingFile*)> keep);
  ~Finisher();
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  bool threaded() const { return threaded_; }
  // Bytes of files that arrived in memory and wait for the creator.
  uint64_t WaitingInMemory() const;

  // Writes to an arriving file, with its syncs in steps.
  int Write(ArrivingFile* t, const uint8_t* p, size_t n);
  // A file is finished, kept or removed: its waiting syncs have nothing left to do.
  void DropSyncs(int fd);
  // Closes and removes an arriving file.
  void Discard(ArrivingFile* t);

  void Finish(FinishJob job);
  // Finished jobs since the last call.
  std::vector<FileDone> Collect();
  // Jobs handed over and not yet collected.
  size_t Pending() const;
  // Descriptor readable when Collect() has something (threaded), else -1.
  int NotifyFd() const { return notify_[0]; }
  // Waits until every job is done, at most `seconds`.
  bool Drain(double seconds);

 private:
  void Worker();
  // Writes files that arrived in memory into their temporary files, then
  // hands them to the worker; the line's thread does no file work for them.
  void Creator();
  void SyncAhead(int fd);
  // Wakes whoever waits for results: the line's poll and Drain (under mu_).
  void Announce();
  // A file that fails before the worker has it: its result, announced (under mu_).
  void Failed(uint32_t id, int err);
  void FinishBatch(std::deque<FinishJob>& batch, std::vector<FileDone>* out);

  const std::string dir_;
  bool threaded_;
  ReceivedRecord* record_;
  NameIndex* names_;
  std::function<void(ArrivingFile*)> keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FinishJob> jobs_;
  std::deque<FinishJob> fresh_;  // arrived in memory, for the creator
  uint64_t fresh_bytes_ = 0;     // their data
  bool stop_creator_ = false;
  // Syncs waiting for the worker: the transfer's descriptor of an arriving
  // file and the worker's own one of it.
  struct StepSync {
    int file;
    int own;
  };
  std::deque<StepSync> syncs_;
  std::vector<FileDone> done_;
  size_t pending_ = 0;
  bool stop_ = false;
  int notify_[2] = {-1, -1};
  std::thread worker_;
  std::thread creator_;
};

}  // namespace hslink
