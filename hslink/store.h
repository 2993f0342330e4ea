// The receive directory: files arrive under temporary names in its hidden
// state directory (machine/dos/state_files.h), which neither PALVO's
// directory search nor a DOS program's DEL *.* there meets, and get their
// final name in the directory only when complete and checked, after their data is on disk and the
// receiver's record holds them. An existing file is never replaced.
//
// A file that is cut off stays as a partial file, named after what the
// sender said of it (name, size, time), so that the next offer of the same
// file continues where it ended. Each temporary file is locked while a
// transfer works on it, so transfers sharing the directory never take one
// another's, and whatever a stopped transfer left is known by its free lock.
//
// The store is the face of its rooms: the arriving file (store_file.h), the
// name index (store_names.h), recovery at start (store_recovery.h), the
// finisher and its threads (store_finish.h) and the room on the disk
// (store_room.h). It alone decides which files are held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hslink/partial.h"
#include "hslink/proof.h"
#include "hslink/record.h"
#include "hslink/room.h"
#include "hslink/store_file.h"
#include "hslink/store_finish.h"
#include "hslink/store_names.h"
#include "hslink/store_recovery.h"
#include "hslink/store_room.h"

namespace hslink {

class ReceiveStore {
 public:
  using Recovered = RecoveredFile;
  using Temp = ArrivingFile;
  using Job = FinishJob;
  using Done = FileDone;

  // `dir` is the Linux path of the receive directory. `variants`: a taken
  // name is stored under a free variant; otherwise such a file is refused.
  // `threaded`: finishing (sync, record, rename) runs on a worker thread.
  // `claim_fd`: where each final name is written before the rename, for the
  // program that files what arrived (-1: nowhere). `peer`: who sends, part of
  // every file's identity (empty: nobody named).
  ReceiveStore(std::string dir, bool variants, bool threaded, int claim_fd = -1, std::string peer = "");
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  // Makes the state directory when missing and moves into it the hidden
  // files an earlier version left in the directory itself (MoveOldFiles).
  // Reads the directory and the record, names the files an earlier run left
  // complete and recorded, and removes temporary files nobody works on that
  // cannot be resumed (and partials older than kPartialAge). False when the
  // directory cannot be read, or the state directory cannot be made.
  bool Open(std::string* error, int64_t now, std::vector<Recovered>* recovered);

  // See ArrivingFile::Begin.
  int Begin(const FileIdentity& id, Temp* t, uint64_t* held, uint32_t* held_crc, const Challenge* challenge = nullptr,
            Proof* proof = nullptr) {
    return t->Begin(state_, id, held, held_crc, challenge, proof);
  }
  // Empties a temporary file to receive the file from its start again.
  int Restart(Temp* t) { return t->Restart(); }
  // Appends bytes; errno on failure (ENOSPC for a full disk).
  int Write(Temp* t, const uint8_t* p, size_t n) { return finisher_.Write(t, p, n); }
  // Writes out what Write held back; errno on failure. Finish and Keep do it.
  int Flush(Temp* t) { return t->Flush(); }
  // A reception that was cut off: a partial is made durable and kept for
  // the next offer; another temporary file is removed.
  void Keep(Temp* t);
  // Closes and removes a temporary file.
  void Discard(Temp* t) { finisher_.Discard(t); }

  // Whether a small file may arrive in memory and be created on the store's
  // own thread when complete: threaded, no partial of it from an earlier
  // run, and not too much such data waiting already.
  bool TakesInMemory(const FileIdentity& id) const;
  // When it may, `t` is made to hold it in memory: true.
  bool HoldInMemory(const FileIdentity& id, Temp* t);

  // Room on the disk (see room.h): the limits, and where the free space is
  // read (the disk's own figure unless a test gives another).
  void SetRoom(const RoomLimits& limits, FreeSpaceFn free_space) { room_.Set(limits, std::move(free_space)); }
  // See DiskRoom::MakeRoom.
  bool MakeRoom(const FileIdentity& id, uint64_t need, std::string* why) { return room_.MakeRoom(id, need, why); }
  // Told each partial that gave way, for the console.
  std::function<void(const std::string&)> on_note;

  // Whether a name is taken (any letter case), for refusing early.
  bool Taken(const std::string& name) const { return names_.Taken(name); }
  // The record's entry for a file stored before, if any.
  bool Stored(const FileIdentity& id, RecordEntry* entry) { return record_.Find(id, entry); }

  // Hands a complete, checked file over for its final name.
  void Finish(Job job) { finisher_.Finish(std::move(job)); }
  // Finished jobs since the last call.
  std::vector<Done> Collect() { return finisher_.Collect(); }
  // Jobs handed over and not yet collected.
  size_t Pending() const { return finisher_.Pending(); }
  // Descriptor readable when Collect() has something (threaded), else -1.
  int NotifyFd() const { return finisher_.NotifyFd(); }
  // Waits until every job is done, at most `seconds` (before the program ends).
  bool Drain(double seconds) { return finisher_.Drain(seconds); }

  const std::string& dir() const { return dir_; }
  // The state directory: partials, identity files, the record.
  const std::string& state_dir() const { return state_; }
  const std::string& peer() const { return peer_; }
  bool variants() const { return names_.variants(); }

 private:
  const std::string dir_;
  const std::string state_;
  const std::string peer_;
  NameIndex names_;
  ReceivedRecord record_;
  DiskRoom room_;
  // Last: its threads stop before the rest goes.
  Finisher finisher_;
};

}  // namespace hslink
