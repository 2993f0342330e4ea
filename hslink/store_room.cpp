/*
 * Keeps disk space for incoming files by deleting partial files that no transfer holds. MakeRoom
 * compares one file's need with the free space less a reserve, while BoundPartials compares the
 * summed sizes of the partials with a bound per sender and one for all. Both walk the list from
 * PartialsByRank in its order and remove through GiveWay, which also keeps the shared NameIndex in
 * step with the directory.
 */
#include "hslink/store_room.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "hslink/partial.h"
#include "hslink/store_file.h"

namespace hslink {

DiskRoom::DiskRoom(std::string dir, std::string peer, NameIndex* names,
                   const std::function<void(const std::string&)>* note)
    : dir_(std::move(dir)), peer_(std::move(peer)), names_(names), note_(note) {}

void DiskRoom::Set(const RoomLimits& limits, FreeSpaceFn free_space) {
  limits_ = limits;
  free_space_ = std::move(free_space);
}

// The descriptor stays open until the partial and its identity file are both gone; only then does
// the index forget the two names.
bool DiskRoom::GiveWay(const PartialFile& p, const std::string& why) {
  const std::string path = dir_ + "/" + p.name;
  const int fd = OpenUnlocked(path, O_RDONLY);
  if (fd < 0) return false;
  unlink(path.c_str());
  RemoveIdentity(dir_, p.name);
  close(fd);
  names_->Forget(p.name);
  names_->Forget(IdentityName(p.name));
  if (*note_) {
    const std::string whose = p.id.peer.empty() ? "an unknown sender" : p.id.peer;
    (*note_)("removed the partial of " + (p.id.sent_name.empty() ? p.name : p.id.sent_name) + " from " + whose + " (" +
             std::to_string(p.bytes) + " bytes) " + why);
  }
  return true;
}

bool DiskRoom::MakeRoom(const FileIdentity& id, uint64_t need, std::string* why) {
  DiskSpace disk;
  // A disk that cannot tell its free space is left to say so when written.
  if (free_space_(dir_, &disk) != 0) return true;
  const uint64_t reserve = limits_.Reserve(disk);
  // Stops at 0, since the unsigned difference would wrap to a huge number when less than the
  // reserve is free. It sees each new reading of `disk`.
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
    // With 100 free, a reserve of 30 and a need of 90, 70 are usable; partials of 15 and 10 could
    // bring 95, so both go, one after the other.
    for (const PartialFile& p : others) {
      if (!GiveWay(p, "to make room for " + id.sent_name)) continue;
      if (free_space_(dir_, &disk) != 0 || need <= usable()) return true;
    }
  }
  *why = "not enough free space: it needs " + std::to_string(need) + " bytes, the disk has " + std::to_string(disk.free) +
         " free and keeps " + std::to_string(reserve) + " (HSLINK_MIN_FREE)";
  // Also reached after removals, when a partial counted above was held or freed less than its
  // size.
  return false;
}

void DiskRoom::BoundPartials() {
  std::vector<PartialFile> all = PartialsByRank(dir_, peer_);
  uint64_t mine = 0, total = 0;
  for (const PartialFile& p : all) {
    total += p.bytes;
    if (p.id.peer == peer_) mine += p.bytes;
  }
  // This sender's partials come after the others' in rank, the oldest first.
  for (const PartialFile& p : all) {
    if (mine <= limits_.partials_per_peer) break;
    if (p.id.peer != peer_ || !GiveWay(p, "to keep one sender's partials within HSLINK_PARTIALS_PEER")) continue;
    mine -= p.bytes;
    total -= p.bytes;
  }
  // The list dates from before the first pass, so it still holds partials removed there; `total`
  // was lowered for those already.
  for (const PartialFile& p : all) {
    if (total <= limits_.partials_all) break;
    if (access((dir_ + "/" + p.name).c_str(), F_OK) != 0) continue;  // gone above
    if (!GiveWay(p, "to keep all partials within HSLINK_PARTIALS_ALL")) continue;
    total -= p.bytes;
  }
}

}  // namespace hslink
