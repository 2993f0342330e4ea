// DOS file services on top of the Linux file system.
//
// Drive letters map to Linux directories through PALVO_DRIVE_<L>; C: defaults
// to the working directory. A path without a drive is on C:, and the current
// directory is C:\. Components are matched without regard to letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace machine::dos {

// DOS error numbers as IOResult reports them.
enum : int {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kNotSameDevice = 17,
  kLockViolation = 33,  // another process holds the lock (FileLock)
  kDiskReadError = 100,
  kDiskWriteFailure = 101,
  kFileNotAssigned = 102,
  kFileNotOpen = 103,
  kFileNotOpenForInput = 104,
  kFileNotOpenForOutput = 105,
};

// Maps a platform errno onto the DOS number above (ENOENT 2, ENOTDIR 3,
// EMFILE/ENFILE 4, EACCES/EPERM/EROFS/EEXIST 5, EXDEV 17,
// ENOSPC/EDQUOT/EIO 101, other 5).
int ErrnoToDos(int err);

// The Linux directory of a drive letter, empty when the drive is absent.
// PALVO_DRIVE_<L> is read at every call; C: without it is the working
// directory of the first call.
std::string DriveRoot(char letter);
// Tests: forgets the remembered working directory of C:.
void ResetDriveMap();

struct Resolved {
  int error = kOk;   // kOk, or 3 when the drive or a directory is missing
  std::string host;  // Linux path; its last component exists only if found
  bool exists = false;
};
// What a path is wanted for, when asking why it cannot be used.
enum class Access { kRead, kWrite, kDirectory };
// Why `dos_path` cannot be used for `want`, naming the Linux path and the
// system's reason ("C:\MAILER\PALVO.CNF is /srv/n/MAILER/PALVO.CNF: No such
// file or directory"); empty when it can. For kWrite a missing file is fine
// when its directory is there. A drive without a directory says so and names
// its setting (PALVO_DRIVE_<L>).
std::string PathProblem(std::string_view dos_path, Access want);

// Translates a DOS path ("C:\MAILOUT\G0017077.123", "\PALVO.CNF", "X.TXT").
// Directory components must exist (matched case-insensitively); the last
// component is matched case-insensitively when present, else kept as written.
// When two host names differ only in case, the first in directory order is
// taken. "\" and "/" both separate; ".." never leaves the drive's directory.
// Only ASCII letters are folded; other bytes compare as they stand.
Resolved Resolve(std::string_view dos_path);

// A text file: CR LF line ends written; CR LF or LF read; Ctrl-Z ends the
// text. Every operation returns a DOS error number (0 on success). Eof() is
// true once no character of the text is left, so "a\r\n" is one line and
// "a\r\n\r\n" two ("a" and ""). Append() on a missing file gives 2, and
// cuts a Ctrl-Z near the file's end so that the new lines can be read.
class TextFile {
 public:
  TextFile();
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  int Reset(std::string_view dos_path);    // open for reading
  int Rewrite(std::string_view dos_path);  // create, emptying an existing file
  int Append(std::string_view dos_path);   // open an existing file for appending
  // Reads one line; keeps its first 255 characters and skips the rest. The
  // text ends at CR or LF; the line ends after the LF (or at the end).
  int ReadLn(std::string& line);
  bool Eof();
  // Writes go to the file at once, one write per call, so a line is never
  // half-written when another process appends to the same file.
  int Write(std::string_view text);
  int WriteLn(std::string_view text = {});
  int Close();
  bool IsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

struct SearchRec {
  std::string name;  // 8.3, upper case
  uint32_t size = 0;
  uint8_t attr = kAttrArchive;
  int64_t mtime = 0;  // last modification, seconds since 1970
};

// The directory search: `pattern` is a DOS path whose last component may hold
// "?" and "*". With attr == kAttrArchive only ordinary files are returned.
// Host files whose names are not valid 8.3 names are not seen. Results come
// in the order the host directory lists them. Symbolic links count as what
// they point to; directories come only when `attr` has kAttrDirectory (never
// "." and ".."); of names that differ only in case the first one is seen.
std::vector<SearchRec> FindFiles(std::string_view pattern, uint8_t attr);

// The names of the directory `dos_dir` for a search that looks at many of
// them, such as the search for a free name: the directory is read once
// (not at all while this process's index of it is up to date), not once for
// each name. A name counts as taken when it was there at that reading or this
// process has made it since; none is when the directory is not there or
// cannot be read. The index is looked at in place: a directory of 100,000
// names costs a search no more than one of ten.
class DirNames {
 public:
  explicit DirNames(std::string_view dos_dir);
  // `upper_name` is an upper-cased 8.3 name (UpperName).
  bool Has(const std::string& upper_name);

 private:
  std::string host_;  // empty when the directory cannot be found
  // The reading, when it could not be kept as the index (the directory
  // changed while it was read).
  std::unique_ptr<std::unordered_set<std::string>> own_;
};

// MS-DOS wildcard matching of an 8.3 name: name and extension compared
// separately, "*" fills the rest of its field with "?", "?" matches any
// character or the padding. Case-insensitive.
bool MatchPattern(std::string_view pattern, std::string_view name);
bool IsValid83(std::string_view name);

// Deletes a file. 2 when it is not there, 5 when it cannot be removed.
int Erase(std::string_view dos_path);
// Renames or moves a file within a drive. Never replaces: 5 when the new
// name is taken (in any letter case), 2 when the old file is missing, 3 when
// a directory is, 17 when the two paths are on different drives.
int Rename(std::string_view from, std::string_view to);
// Rename for a caller that has just found the new name free in any letter
// case (DirNames of its directory): the name is not looked for again (which
// in a directory that other processes change means reading it whole); it is
// kept as written, as Rename keeps a new name. A file that took the name
// since in that spelling still refuses the rename; one in another spelling
// made in that moment would stand beside it.
int RenameToFreeName(std::string_view from, std::string_view to);
// Whether this thread's last Rename failed because the new name was taken
// (rather than refused for another reason, such as a read-only directory).
bool LastRenameFoundNameTaken();
// Puts the file `from`, written anew, in the place of `to` in one step (the
// one rename that does replace): whatever stops the program, `to` is the old
// file or the new one, never missing or part-written. `from` is synced
// first, the directory after. Both must be in one directory; 2 when `from`
// is missing, 3 when a directory is, 5 when they are in different ones.
int Replace(std::string_view from, std::string_view to);

}  // namespace machine::dos

namespace machine::dos {

// An exclusive mark on a file, held until Release() or the end of the
// process, however it ends: the kernel drops the lock with the process, so a
// crashed holder never leaves a mark that stops the next one. The file is
// removed on Release() when its presence is the mark others look for (a busy
// mark); a lock that only the lock itself means keeps its file, so that
// every holder after the first takes the same file (no new file, no holder
// locking a file just removed).
class FileLock {
 public:
  enum class File { kRemovedOnRelease, kKept };
  explicit FileLock(File file = File::kRemovedOnRelease) : keep_(file == File::kKept) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 when taken, 33 when another process holds it, another DOS error when
  // the file cannot be made or opened (3: the directory is missing, 5: no
  // permission).
  int Acquire(std::string_view dos_path);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  const bool keep_;
  int fd_ = -1;
  std::string host_;
};

}  // namespace machine::dos
