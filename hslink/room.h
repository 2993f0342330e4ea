// Room on the receive disk. A file is taken only when, once it is all there,
// the disk still has a reserve free; the partials that cut calls leave have
// a bounded total for each sender and for all of them, so that no sender
// can fill the disk with files it never finishes and stop everyone's mail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hslink/record.h"

namespace hslink {

inline constexpr uint64_t kMiB = 1024 * 1024;

// A file system's free space (for an unprivileged writer) and its size.
struct DiskSpace {
  uint64_t free = 0;
  uint64_t size = 0;
};

// Without a reserve set, the disk keeps the lesser of this and a twentieth
// of its size: a small disk is not refused all mail.
inline constexpr uint64_t kDefaultReserve = 16 * kMiB;
inline constexpr uint64_t kDefaultReserveShare = 20;

struct RoomLimits {
  std::optional<uint64_t> reserve;          // HSLINK_MIN_FREE: kept free on the disk
  uint64_t partials_per_peer = 256 * kMiB;  // HSLINK_PARTIALS_PEER: one sender's partials
  uint64_t partials_all = 1024 * kMiB;      // HSLINK_PARTIALS_ALL: every sender's partials
  // What `disk` keeps free.
  uint64_t Reserve(const DiskSpace& disk) const;
};

// "4096", "512K", "16M", "2G" (powers of 1024); false for anything else.
bool ParseByteCount(const std::string& text, uint64_t* bytes);

// The file system of `dir`; 0 or errno. Tests put their own disk in its place.
using FreeSpaceFn = std::function<int(const std::string& dir, DiskSpace* space)>;
int DiskFreeSpace(const std::string& dir, DiskSpace* space);

// A partial in the receive directory as the room rules see it.
struct PartialFile {
  std::string name;     // in the directory
  FileIdentity id;      // from its identity file (peer empty when unknown)
  uint64_t bytes = 0;      // its length
  int64_t written_ns = 0;  // when it was last written, in nanoseconds
};
// Every partial in `dir`, in the order in which they give way for room:
// those of other senders than `peer` first, then the oldest first.
std::vector<PartialFile> PartialsByRank(const std::string& dir, const std::string& peer);

}  // namespace hslink
