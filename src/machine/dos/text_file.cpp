// DOS text files: Reset, Rewrite and Append, buffered lines with CR LF
// ends, Ctrl-Z as the end of a text, lines cut at 255 characters.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "machine/dos/dos.h"

namespace machine::dos {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr size_t kMaxLine = 255;
constexpr size_t kBufferSize = 8192;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoToDos(errno);
    }
    if (n == 0) return kDiskWriteFailure;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return kOk;
}

}  // namespace

struct TextFile::Impl {
  enum class Mode { kClosed, kInput, kOutput } mode = Mode::kClosed;
  int fd = -1;
  std::string buf;
  size_t pos = 0;
  bool at_end = false;    // the host file has no more bytes, or Ctrl-Z was met
  int read_error = kOk;   // a failed read, reported by the next ReadLn

  // Makes sure a byte is buffered unless the text has ended. False at the end.
  bool Fill() {
    if (pos < buf.size()) return true;
    if (at_end) return false;
    buf.resize(kBufferSize);
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) read_error = errno == EIO ? kDiskReadError : ErrnoToDos(errno);
      buf.clear();
      pos = 0;
      at_end = true;
      return false;
    }
    buf.resize(static_cast<size_t>(n));
    pos = 0;
    return true;
  }

  // The next byte of the text, or nothing at its end (Ctrl-Z ends it too).
  std::optional<char> Peek() {
    if (!Fill()) return std::nullopt;
    if (buf[pos] == kCtrlZ) {
      at_end = true;
      buf.clear();
      pos = 0;
      return std::nullopt;
    }
    return buf[pos];
  }

  int CloseFd() {
    int err = kOk;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) err = ErrnoToDos(errno);
    fd = -1;
    mode = Mode::kClosed;
    buf.clear();
    pos = 0;
    at_end = false;
    read_error = kOk;
    return err;
  }
};

TextFile::TextFile() : impl_(std::make_unique<Impl>()) {}
TextFile::~TextFile() { impl_->CloseFd(); }

bool TextFile::IsOpen() const { return impl_->mode != Impl::Mode::kClosed; }

int TextFile::Reset(std::string_view dos_path) {
  impl_->CloseFd();
  Resolved r = Resolve(dos_path);
  if (r.error != kOk) return r.error;
  if (!r.exists) return kFileNotFound;
  int fd = ::open(r.host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToDos(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kAccessDenied;
  }
  impl_->fd = fd;
  impl_->mode = Impl::Mode::kInput;
  return kOk;
}

int TextFile::Rewrite(std::string_view dos_path) {
  impl_->CloseFd();
  Resolved r = Resolve(dos_path);
  if (r.error != kOk) return r.error;
  int fd = ::open(r.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoToDos(errno);
  impl_->fd = fd;
  impl_->mode = Impl::Mode::kOutput;
  return kOk;
}

int TextFile::Append(std::string_view dos_path) {
  impl_->CloseFd();
  Resolved r = Resolve(dos_path);
  if (r.error != kOk) return r.error;
  if (!r.exists) return kFileNotFound;
  int fd = ::open(r.host.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(r.host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return ErrnoToDos(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kAccessDenied;
  }
  // A Ctrl-Z in the file's last 128 bytes ends its text; cut it off there,
  // or the lines added now would lie beyond the end that readers see.
  if (readable && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t from = std::max<off_t>(0, st.st_size - 128);
    char tail[128];
    ssize_t n = pread(fd, tail, static_cast<size_t>(st.st_size - from), from);
    if (n > 0) {
      const char* z = std::find(tail, tail + n, kCtrlZ);
      if (z != tail + n && ftruncate(fd, from + (z - tail)) != 0) {
        int err = ErrnoToDos(errno);
        ::close(fd);
        return err;
      }
    }
  }
  impl_->fd = fd;
  impl_->mode = Impl::Mode::kOutput;
  return kOk;
}

int TextFile::ReadLn(std::string& line) {
  line.clear();
  if (impl_->mode == Impl::Mode::kClosed) return kFileNotOpen;
  if (impl_->mode != Impl::Mode::kInput) return kFileNotOpenForInput;
  // The line's text ends at CR or LF; the line itself ends after the LF.
  // Characters past the 255th, and anything between a CR and the LF, are
  // skipped. Ctrl-Z ends the text.
  bool in_text = true;
  while (std::optional<char> c = impl_->Peek()) {
    ++impl_->pos;
    if (*c == '\n') break;
    if (*c == '\r') in_text = false;
    if (in_text && line.size() < kMaxLine) line.push_back(*c);
  }
  if (impl_->read_error != kOk) {
    int err = impl_->read_error;
    impl_->read_error = kOk;  // reported once; the text ends here
    return err;
  }
  return kOk;
}

bool TextFile::Eof() {
  if (impl_->mode != Impl::Mode::kInput) return true;
  bool more = impl_->Peek().has_value();
  // A failed read is left for ReadLn to report, so a loop that reads until
  // Eof sees the error instead of a silent end.
  return !more && impl_->read_error == kOk;
}

int TextFile::Write(std::string_view text) {
  if (impl_->mode == Impl::Mode::kClosed) return kFileNotOpen;
  if (impl_->mode != Impl::Mode::kOutput) return kFileNotOpenForOutput;
  return WriteAll(impl_->fd, text);
}

int TextFile::WriteLn(std::string_view text) {
  if (impl_->mode == Impl::Mode::kClosed) return kFileNotOpen;
  if (impl_->mode != Impl::Mode::kOutput) return kFileNotOpenForOutput;
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  return WriteAll(impl_->fd, line);
}

int TextFile::Close() {
  if (impl_->mode == Impl::Mode::kClosed) return kFileNotOpen;
  return impl_->CloseFd();
}

}  // namespace machine::dos
