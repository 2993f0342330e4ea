/*
 * Sorts the entries of one directory by node in a single pass. ScanMailOut gives each name to
 * ClassifyMailOutName, which tells the kind and the node from the name alone, and then books the
 * file in that node's NodeFiles. A file is looked up with fstatat only when its size, age or type
 * is needed and the directory entry does not tell it.
 */
#include "status/mailout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "machine/dos/dos.h"
#include "machine/dos/fold.h"
#include "mail/mail_names.h"
#include "mail/node_lock.h"

namespace status {

namespace {

constexpr char kMailKinds[] = "GB";
constexpr char kRequestKind = 'R';
constexpr char kWaiting = '0';
constexpr char kRetiredFirst = '1';
constexpr char kRetiredSecond = '2';
// A NodeExtension of an address nnn/nnn: three characters, a dot, three.
constexpr size_t kExtensionLength = 7;
constexpr size_t kExtensionDot = 3;

bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Follows a symbolic link, as the DOS directory search does.
bool RegularFile(int dir_fd, const char* name, struct stat* st) {
  return fstatat(dir_fd, name, st, 0) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

MailOutName ClassifyMailOutName(std::string_view name) {
  MailOutName out;
  const std::string upper = machine::dos::UpperName(name);
  // An empty extension gives the bare prefix of the mark names. Marks are tested before mail
  // names, and a name that is only the prefix is no mark, as it names no node.
  const std::string mark_prefix = NodeLockName("");
  if (upper.size() > mark_prefix.size() && upper.compare(0, mark_prefix.size(), mark_prefix) == 0) {
    out.kind = MailOutKind::kBusyMark;
    out.node_extension = upper.substr(mark_prefix.size());
    return out;
  }
  // The size test protects the reads of the first two characters below.
  if (upper.size() < 2 || !machine::dos::IsValid83(upper)) return out;
  const char kind = upper[0], generation = upper[1];
  const std::string extension(NodeExtensionInName(upper));
  // The length is tested first, so the index of the dot is in range. The pattern then has to match
  // the whole name, not just the extension.
  if (extension.size() != kExtensionLength || extension[kExtensionDot] != '.' ||
      !machine::dos::MatchPattern(MailNamePattern(kind, generation, extension), upper)) return out;
  // Request lists exist in generation 0 only: R1 falls to the next test, where R is no mail kind,
  // and stays kOther.
  if (kind == kRequestKind && generation == kWaiting) out.kind = MailOutKind::kRequestList;
  else if (!IsOneOf(kind, kMailKinds)) return out;
  else if (generation == kWaiting) out.kind = MailOutKind::kMail;
  else if (generation == kRetiredFirst) out.kind = MailOutKind::kRetired1;
  else if (generation == kRetiredSecond) out.kind = MailOutKind::kRetired2;
  else return out;
  out.node_extension = extension;
  return out;
}

bool ScanMailOut(const std::string& dir, std::map<std::string, NodeFiles>* by_extension, std::string* problem) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *problem = "cannot read " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The descriptor belongs to `d` and ends with closedir; names are looked up relative to it.
  const int fd = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    const MailOutName what = ClassifyMailOutName(e->d_name);
    if (what.kind == MailOutKind::kOther) continue;
    // Makes the node's entry at its first classified name, even if the file is then not counted.
    // The map is not cleared first, so counts add to what the caller passes in.
    NodeFiles& files = (*by_extension)[what.node_extension];
    struct stat st;
    switch (what.kind) {
      case MailOutKind::kMail:
        if (RegularFile(fd, e->d_name, &st)) files.mail.Add(static_cast<uint64_t>(st.st_size), st.st_mtime);
        break;
      case MailOutKind::kRequestList:
        if (RegularFile(fd, e->d_name, &st)) {
          files.request_lists.Add(static_cast<uint64_t>(st.st_size), st.st_mtime);
          files.request_list_names.emplace_back(e->d_name);
        }
        break;
      case MailOutKind::kRetired1:
      case MailOutKind::kRetired2:
        // The name says enough when the directory tells the file's type.
        if (e->d_type == DT_REG || RegularFile(fd, e->d_name, &st))
          ++files.retired[what.kind == MailOutKind::kRetired1 ? 0 : 1];
        break;
      case MailOutKind::kBusyMark:
        files.busy_mark = e->d_name;
        break;
      case MailOutKind::kOther:
        break;
    }
  }
  closedir(d);
  return true;
}

void FileCount::Add(uint64_t size, int64_t mtime) {
  ++count;
  bytes += size;
  // 0 stands for no file yet. Times 500, 300, 400 give 500, then 300, and 300 stays.
  if (oldest == 0 || mtime < oldest) oldest = mtime;
}

}  // namespace status
