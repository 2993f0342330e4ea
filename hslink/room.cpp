/*
 * Supplies the figures for deciding whether the receive disk has room: configured byte counts, the
 * file system's free space and size, the reserve to keep, and the partials ranked for giving way.
 * The functions share no state. Reserve works on the DiskSpace that DiskFreeSpace fills in, or on
 * one from another FreeSpaceFn.
 */
#include "hslink/room.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hslink/partial.h"

namespace hslink {

bool ParseByteCount(const std::string& text, uint64_t* bytes) {
  // strtoull would accept leading blanks and a sign, and would wrap -1 to a huge count.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull reports overflow through errno but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++end; break;
    case 'M': case 'm': shift = 20; ++end; break;
    case 'G': case 'g': shift = 30; ++end; break;
    default: return false;
  }
  // Refuses trailing text such as 16MB, and counts the shift would overflow: with G the largest is
  // 17179869183.
  if (*end != '\0' || n > (UINT64_MAX >> shift)) return false;
  *bytes = static_cast<uint64_t>(n) << shift;
  return true;
}

uint64_t RoomLimits::Reserve(const DiskSpace& disk) const {
  // A set reserve of 0 counts as set. Otherwise a 100 MiB disk keeps 5 MiB, and one of 320 MiB or
  // more keeps 16 MiB.
  return reserve ? *reserve : std::min(kDefaultReserve, disk.size / kDefaultReserveShare);
}

int DiskFreeSpace(const std::string& dir, DiskSpace* space) {
  struct statvfs v;
  if (statvfs(dir.c_str(), &v) != 0) return errno;
  space->free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  space->size = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  return 0;
}

std::vector<PartialFile> PartialsByRank(const std::string& dir, const std::string& peer) {
  std::vector<PartialFile> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  const std::string prefix = kPartialPrefix;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    PartialFile p;
    p.name = name;
    p.bytes = static_cast<uint64_t>(st.st_size);
    p.written_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Without a readable identity the partial is still listed, with an empty peer.
    if (!ReadIdentity(dir, name, &p.id)) p.id = FileIdentity{};
    found.push_back(std::move(p));
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [&](const PartialFile& a, const PartialFile& b) {
    const bool a_other = a.id.peer != peer, b_other = b.id.peer != peer;
    // Another sender's partial goes first even when it is newer than the peer's own; the name
    // settles equal times.
    if (a_other != b_other) return a_other;
    if (a.written_ns != b.written_ns) return a.written_ns < b.written_ns;
    return a.name < b.name;
  });
  return found;
}

}  // namespace hslink
