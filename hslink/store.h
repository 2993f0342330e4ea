// The receive directory: files arrive under temporary names that PALVO's
// directory search never sees (dot-files, not 8.3 names) and get their final
// name only when complete and checked, after their data is on disk and the
// receiver's record holds them. An existing file is never replaced.
//
// A file that is cut off stays as a partial file, named after what the
// sender said of it (name, size, time), so that the next offer of the same
// file continues where it ended. Each temporary file is locked while a
// transfer works on it, so transfers sharing the directory never take one
// another's, and whatever a stopped transfer left is known by its free lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hslink/partial.h"
#include "hslink/proof.h"
#include "hslink/record.h"
#include "hslink/room.h"

namespace hslink {

// A partial file nobody takes up again is removed after this long (seconds).
inline constexpr int64_t kPartialAge = 7 * 24 * 3600;

class ReceiveStore {
 public:
  // `dir` is the Linux path of the receive directory. `variants`: a taken
  // name is stored under a free variant; otherwise such a file is refused.
  // `threaded`: finishing (sync, record, rename) runs on a worker thread.
  // `claim_fd`: where each final name is written before the rename, for the
  // program that files what arrived (-1: nowhere). `peer`: who sends, part of
  // every file's identity (empty: nobody named).
  ReceiveStore(std::string dir, bool variants, bool threaded, int claim_fd = -1, std::string peer = "");
  ~ReceiveStore();
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  // A file that an earlier run had completed and recorded but not yet named,
  // named now by Open().
  struct Recovered {
    std::string name;       // its final name
    std::string sent_name;
    uint64_t size = 0;
  };
  // Reads the directory and the record, names the files an earlier run left
  // complete and recorded, and removes temporary files nobody works on that
  // cannot be resumed (and partials older than kPartialAge). False when the
  // directory cannot be read.
  bool Open(std::string* error, int64_t now, std::vector<Recovered>* recovered);

  struct Temp {
    int fd = -1;
    std::string name;        // its name in the directory
    uint64_t written = 0;    // bytes written into it
    uint64_t synced_to = 0;  // bytes handed to a sync so far
    bool resumable = false;  // a partial named after the file's identity
    // Bytes after `written`, held back until they reach the next
    // kWriteAlign boundary of the file (or the file is finished or kept).
    std::vector<uint8_t> tail;
  };
  // Opens the partial file for `id`, or a new temporary file when another
  // transfer holds it. `*held` is the length already there and `*held_crc`
  // its CRC-32 (0 for a new file); with a challenge, `*proof` is what the
  // sender must answer for those bytes. errno on failure.
  int Begin(const FileIdentity& id, Temp* t, uint64_t* held, uint32_t* held_crc, const Challenge* challenge = nullptr,
            Proof* proof = nullptr);
  // Empties a temporary file to receive the file from its start again.
  int Restart(Temp* t);
  // Appends bytes; errno on failure (ENOSPC for a full disk).
  int Write(Temp* t, const uint8_t* p, size_t n);
  // Writes out what Write held back; errno on failure. Finish and Keep do it.
  int Flush(Temp* t);
  // A reception that was cut off: a partial is made durable and kept for
  // the next offer; another temporary file is removed.
  void Keep(Temp* t);
  // Closes and removes a temporary file.
  void Discard(Temp* t);
  // Room on the disk (see room.h): the limits, and where the free space is
  // read (the disk's own figure unless a test gives another).
  void SetRoom(const RoomLimits& limits, FreeSpaceFn free_space);
  // Makes room for `need` more bytes of the file `id`. When the disk's free
  // space less the reserve is short, partials nobody works on give way
  // (other senders' first, then the oldest; never the file's own), but only
  // when that makes enough room. False when there is too little, `*why`
  // saying how much.
  bool MakeRoom(const FileIdentity& id, uint64_t need, std::string* why);
  // Told each partial that gave way, for the console.
  std::function<void(const std::string&)> on_note;

  // Whether a name is taken (any letter case), for refusing early.
  bool Taken(const std::string& name);
  // The record's entry for a file stored before, if any.
  bool Stored(const FileIdentity& id, RecordEntry* entry) { return record_.Find(id, entry); }
  // Whether a small file may arrive in memory and be created on the store's
  // own thread when complete (see Job::data): threaded, no partial of it
  // from an earlier run, and not too much such data waiting already.
  bool TakesInMemory(const FileIdentity& id) const;

  // Hands a complete, checked file over for its final name.
  struct Job {
    uint32_t id = 0;
    Temp temp;
    std::string name;  // wanted 8.3 name
    FileIdentity identity;
    uint32_t crc = 0;  // of the whole file
    // A file that arrived in memory: `temp` is not created yet (fd -1) and
    // these are its bytes.
    std::vector<uint8_t> data;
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
  const std::string& peer() const { return peer_; }
  bool variants() const { return variants_; }

 private:
  void Worker();
  // Writes files that arrived in memory into their temporary files, then
  // hands them to the worker; the line's thread does no file work for them.
  void Creator();
  // A temporary file of its own for a file that cannot use its partial.
  int BeginApart(Temp* t);
  void SyncAhead(int fd);
  // Writes the held-back bytes and then `n` more, all of them.
  int WriteOut(Temp* t, const uint8_t* p, size_t n);
  // A file is finished, kept or removed: its waiting syncs have nothing left to do.
  void DropSyncs(int fd);
  // Wakes whoever waits for results: the line's poll and Drain (under mu_).
  void Announce();
  // A file that fails before the worker has it: its result, announced (under mu_).
  void Failed(uint32_t id, int err);
  void FinishBatch(std::deque<Job>& batch, std::vector<Done>* out);
  // Gives a complete file its final name (a variant when taken); `fd` is its
  // open, locked descriptor, closed once it is named.
  Done Name(uint32_t id, const std::string& temp, int fd, const std::string& wanted);
  // Whether an upper-case name is known to stand in the directory.
  bool Seen(const std::string& upper) const;
  void Claim(const std::string& name);
  std::set<std::string> RollForward(std::vector<Recovered>* recovered);
  void Sweep(const std::set<std::string>& pending, int64_t now);
  // Removes a partial nobody works on, with its identity file; false when
  // a transfer holds it or it is gone.
  bool GiveWay(const PartialFile& p, const std::string& why);
  // Keeps the partials of this store's sender, and of all senders, within
  // their bounds: the oldest give way.
  void BoundPartials();

  std::string dir_;
  bool variants_;
  bool threaded_;
  int claim_fd_;
  std::string peer_;
  RoomLimits room_;
  FreeSpaceFn free_space_ = DiskFreeSpace;
  ReceivedRecord record_;
  std::set<std::string> names_;   // upper-case visible names in the directory
  std::set<std::string> hidden_;  // dot-files of ours, as written
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Job> fresh_;      // arrived in memory, for the creator
  uint64_t fresh_bytes_ = 0;   // their data
  bool stop_creator_ = false;
  // Syncs waiting for the worker: the transfer's descriptor of an arriving
  // file and the worker's own one of it.
  struct StepSync {
    int file;
    int own;
  };
  std::deque<StepSync> syncs_;
  std::vector<Done> done_;
  size_t pending_ = 0;
  bool stop_ = false;
  int notify_[2] = {-1, -1};
  std::thread worker_;
  std::thread creator_;
};

}  // namespace hslink
