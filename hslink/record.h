// The receiver's record of the files it has taken: a hidden file in the
// receive directory's state directory, so that a file offered again after its result was lost
// on the line is recognised and not stored a second time.
//
// An entry is written, and made durable, once a file is complete, checked
// and synced under its temporary name, before it gets its final name: from
// then on the file counts as stored. The entry names that temporary file, so
// a run stopped between the entry and the rename leaves a file that the next
// run renames (see ReceiveStore::Open). The record keeps at most
// kRecordEntries entries and none older than kRecordAge.
//
// Several transfers may share the directory: appends take an exclusive lock
// on the file and write each batch in one call; a rewrite that drops old
// entries writes a new file and renames it over the old one under the same
// lock, and a writer that finds its file replaced opens it again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/state_files.h"

namespace hslink {

inline constexpr size_t kRecordEntries = 10000;
inline constexpr int64_t kRecordAge = 30 * 24 * 3600;  // seconds
// In the receive directory's state directory (state_files.h).
inline constexpr auto& kRecordName = machine::dos::kHslinkRecordName;

// What makes an offered file the same file: who sent it (the other side's
// name as the program that runs the transfer gives it, empty when none), its
// name as the sender gave it, its size and its modification time. The
// whole-file CRC, which the sender checks against its own, settles it.
struct FileIdentity {
  std::string sent_name;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string peer;
  bool operator==(const FileIdentity& o) const {
    return size == o.size && mtime == o.mtime && sent_name == o.sent_name && peer == o.peer;
  }
};

struct RecordEntry {
  FileIdentity id;
  uint32_t crc = 0;      // CRC-32 of the whole file
  int64_t stored_at = 0; // Unix seconds
  std::string temp;      // the temporary file's name in the directory
  std::string name;      // the name it was to get
  // Takes back an entry of the same file whose data, after all, did not
  // reach the disk (written as the name "-").
  bool revoked = false;
};

class ReceivedRecord {
 public:
  // `dir`: the Linux path of the receive directory's state directory, which
  // holds the temporary files the entries name.
  explicit ReceivedRecord(std::string dir);
  ~ReceivedRecord();
  ReceivedRecord(const ReceivedRecord&) = delete;
  ReceivedRecord& operator=(const ReceivedRecord&) = delete;

  // Reads the record; rewrites it first when it holds too many or too old
  // entries. A missing record is an empty one. False with errno in `*err`
  // when it exists but cannot be read.
  bool Load(int64_t now, int* err);
  // The newest entry for `id`, looking first at what other transfers
  // appended since the last look.
  bool Find(const FileIdentity& id, RecordEntry* out);
  // Appends the entries, and with `sync` makes them durable; 0 or errno
  // (nothing is known to be recorded then). Without `sync` the caller's own
  // sync of the file system makes them durable.
  int Append(const std::vector<RecordEntry>& entries, bool sync = true);
  // The entries in force: of each file the newest, unless taken back
  // (oldest first).
  std::vector<RecordEntry> Entries();
  // Those of them that name one of the temporary files `temps` (oldest
  // first): what a start must finish, read without the rest.
  std::vector<RecordEntry> EntriesNaming(const std::vector<std::string>& temps);

  std::string path() const { return path_; }

 private:
  void ReadFrom(int fd, bool whole);
  void CatchUp();
  void Rewrite(int fd, int64_t now);
  // Calls fn(offset of the line, the line without its end) for every line
  // (from the one at offset `from`), or for those holding `field` as one of
  // their fields.
  template <typename Fn>
  void ForEachLine(Fn fn, size_t from = 0) const;
  template <typename Fn>
  void ForEachLineHolding(std::string_view field, Fn fn) const;
  bool Newest(const FileIdentity& id, size_t* at, RecordEntry* out) const;
  std::vector<RecordEntry> Live() const;

  std::string dir_, path_;
  std::mutex mu_;
  // The file's whole lines as read so far. A transfer's start reads the
  // record, up to some ten thousand lines, and looks up only the few files
  // offered to it: the lines are searched for a file's name when asked,
  // not taken apart into entries at every start.
  std::string text_;
  // The file read so far, kept open: a look at its size needs no lookup in
  // the directory, whose lock the renames of arriving files hold.
  int read_fd_ = -1;
  uint64_t ino_ = 0;      // the file read so far
  uint64_t read_to_ = 0;  // bytes of it read (whole lines), text_'s size
};

// A text field of a line: its bytes in hex, "-" when empty, and back
// (false when it is not such a field).
std::string HexField(const std::string& s);
bool FromHexField(std::string_view h, std::string* out);

// One entry as a line of the record and back.
std::string FormatRecordLine(const RecordEntry& e);
bool ParseRecordLine(std::string_view line, RecordEntry* e);

}  // namespace hslink
