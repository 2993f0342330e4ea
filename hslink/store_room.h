// The room on the receive disk as the store keeps it (the rules are in
// room.h): a file is taken only when the disk keeps its reserve, partials
// nobody works on give way for it, and the partials of one sender and of
// all of them stay within their bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hslink/record.h"
#include "hslink/room.h"
#include "hslink/store_names.h"

namespace hslink {

class DiskRoom {
 public:
  // `peer`: this store's sender. `note` is told each partial that gave way.
  DiskRoom(std::string dir, std::string peer, NameIndex* names, const std::function<void(const std::string&)>* note);

  // The limits, and where the free space is read.
  void Set(const RoomLimits& limits, FreeSpaceFn free_space);
  // Makes room for `need` more bytes of the file `id`. When the disk's free
  // space less the reserve is short, partials nobody works on give way
  // (other senders' first, then the oldest; never the file's own), but only
  // when that makes enough room. False when there is too little, `*why`
  // saying how much.
  bool MakeRoom(const FileIdentity& id, uint64_t need, std::string* why);
  // Keeps the partials of this store's sender, and of all senders, within
  // their bounds: the oldest give way.
  void BoundPartials();

 private:
  // Removes a partial nobody works on, with its identity file; false when
  // a transfer holds it or it is gone.
  bool GiveWay(const PartialFile& p, const std::string& why);

  const std::string dir_;
  const std::string peer_;
  NameIndex* names_;
  const std::function<void(const std::string&)>* note_;
  RoomLimits limits_;
  FreeSpaceFn free_space_ = DiskFreeSpace;
};

}  // namespace hslink
