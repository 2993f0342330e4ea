// The receive directory: files arrive under a temporary name that PALVO's
// directory search never sees (a dot-file, not an 8.3 name) and get their
// final name only when complete and checked, after their data is on disk.
// An existing file is never replaced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hslink {

class ReceiveStore {
 public:
  // `dir` is the Linux path of the receive directory. `variants`: a taken
  // name is stored under a free variant; otherwise such a file is refused.
  // `threaded`: finishing (sync, rename) runs on a worker thread.
  ReceiveStore(std::string dir, bool variants, bool threaded);
  ~ReceiveStore();
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  // Reads which names the directory holds. False when it cannot be read.
  bool Open(std::string* error);

  struct Temp {
    int fd = -1;
    std::string path;  // Linux path of the temporary file
    uint64_t written = 0;
    uint64_t synced_to = 0;  // bytes handed to write-back so far
  };
  // Creates a new temporary file; errno on failure.
  int Create(uint32_t id, Temp* t);
  // Appends bytes; errno on failure (ENOSPC for a full disk).
  int Write(Temp* t, const uint8_t* p, size_t n);
  // Closes and removes a temporary file.
  void Discard(Temp* t);
  // Whether a name is taken (any letter case), for refusing early.
  bool Taken(const std::string& name);

  // Hands a complete, checked file over for its final name.
  struct Job {
    uint32_t id = 0;
    Temp temp;
    std::string name;  // wanted 8.3 name
    int64_t mtime = 0; // seconds since 1970, 0: keep
  };
  struct Done {
    uint32_t id = 0;
    bool ok = false;
    bool refused = false;  // name taken and variants not allowed
    int err = 0;           // errno when not ok
    std::string name;      // final name when ok
  };
  void Finish(Job job);
  // Finished jobs since the last call.
  std::vector<Done> Collect();
  // Jobs handed over and not yet collected.
  size_t Pending() const;
  // Descriptor readable when Collect() has something (threaded), else -1.
  int NotifyFd() const { return notify_[0]; }
  // Waits until every job is done, at most `seconds` (before the program ends).
  bool Drain(double seconds);

  const std::string& dir() const { return dir_; }
  bool variants() const { return variants_; }

 private:
  void Worker();
  Done FinishOne(Job& job);
  bool NameTaken(const std::string& upper);

  std::string dir_;
  bool variants_;
  bool threaded_;
  std::set<std::string> names_;  // upper-case names in the directory
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  size_t pending_ = 0;
  bool stop_ = false;
  int notify_[2] = {-1, -1};
  std::thread worker_;
};

}  // namespace hslink
