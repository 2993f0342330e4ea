// A file arriving in the receive directory: its descriptor, how it is
// begun (its partial, or a file apart when it cannot use that), written in
// aligned pieces, flushed, kept for a later call or removed. A small new
// file may instead be held in memory until it is complete (the store
// decides which, see ReceiveStore::HoldInMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hslink/proof.h"
#include "hslink/record.h"
#include "machine/dos/state_files.h"

namespace hslink {

// Hidden names of this program in the state directory besides partials
// (partial.h): other temporary files are named after the process. Every
// name of this program begins with machine::dos::kHslinkPrefix; earlier
// versions' temporary files were "<that><pid>-<id>-<n>.tmp".
inline constexpr auto& kTempPrefix = machine::dos::kHslinkTempPrefix;
inline constexpr auto& kOldTempSuffix = machine::dos::kHslinkOldTempSuffix;

struct ArrivingFile {
  int fd = -1;
  std::string name;        // its name in the directory
  uint64_t written = 0;    // bytes written into it
  uint64_t synced_to = 0;  // bytes handed to a sync so far
  bool resumable = false;  // a partial named after the file's identity
  // Bytes after `written`, held back until they reach the next
  // kWriteAlign boundary of the file (or the file is finished or kept).
  std::vector<uint8_t> tail;
  // Held in memory: no file is open (fd -1) and `data` holds its bytes so far.
  bool in_memory = false;
  std::vector<uint8_t> data;

  // Written whole at once (it arrived in memory): a new one gets no identity
  // file, as it is never kept for a resume (cut off, it is sent again whole).
  bool whole = false;

  // `dir` in these is the state directory that holds arriving files.
  // Opens the partial file in `dir` for `id`, or a new temporary file when
  // another transfer holds it. `*held` is the length already there and
  // `*held_crc` its CRC-32 (0 for a new file); with a challenge, `*proof`
  // is what the sender must answer for those bytes. errno on failure.
  int Begin(const std::string& dir, const FileIdentity& id, uint64_t* held, uint32_t* held_crc,
            const Challenge* challenge, Proof* proof);
  // Empties the file to receive it from its start again.
  int Restart();
  // Appends bytes; errno on failure (ENOSPC for a full disk). `*sync_due`
  // turns true when a sync step's worth has been written since the last.
  int Write(const uint8_t* p, size_t n, bool* sync_due);
  // Writes out what Write held back; errno on failure.
  int Flush();
  // A partial is made durable and closed: true. Anything else (a file
  // apart, or none open) is left as it is: false.
  bool Keep(const std::string& dir);
  // Closes and removes the file (and its identity file).
  void Remove(const std::string& dir);

 private:
  // A temporary file of its own for a file that cannot use its partial.
  int BeginApart(const std::string& dir);
  // Writes the held-back bytes and then `n` more, all of them.
  int WriteOut(const uint8_t* p, size_t n);
};

// Opens a file and takes its lock without waiting; -1 with errno
// EWOULDBLOCK when another transfer holds it, or the error of the open.
int OpenUnlocked(const std::string& path, int flags);
// Gives a complete file the time the sender gave it (0 or less: none).
void SetSentTime(int fd, int64_t mtime);

}  // namespace hslink
