// Busy marks: a lock file held with flock(2).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "machine/dos/dir_index.h"
#include "machine/dos/dos.h"

namespace machine::dos {

FileLock::~FileLock() { Release(); }

int FileLock::Acquire(std::string_view dos_path) {
  Release();
  Resolved where = Resolve(dos_path);
  if (where.error != kOk) return where.error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool fresh = detail::IndexFreshFor(where.host);
    int fd = open(where.host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoToDos(errno);
    detail::NoteFileChange(where.host, fresh, true);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      return err == EWOULDBLOCK ? kLockViolation : ErrnoToDos(err);
    }
    // The holder before us may have removed the file between our open and
    // our lock: then the lock is on a file nobody else can find. Try again.
    if (detail::SameFile(fd, where.host)) {
      fd_ = fd;
      host_ = where.host;
      std::string who = std::to_string(getpid()) + "\r\n";
      if (ftruncate(fd, 0) == 0) {
        ssize_t w = write(fd, who.data(), who.size());
        (void)w;
      }
      return kOk;
    }
    close(fd);
  }
  return kLockViolation;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  if (!keep_) detail::RemoveNoted(host_);
  close(fd_);
  fd_ = -1;
  host_.clear();
}

}  // namespace machine::dos
