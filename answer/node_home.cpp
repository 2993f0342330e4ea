/*
 * Finds directories named the DOS way on a Linux file system and sets up, links and locks one
 * subdirectory per line below a node's home. HostDirOfDosPath turns a DOS path into a Linux
 * directory; PrepareLineHome and LockLineHome work inside a home given as a Linux path. These
 * three look names up through FindNoCase, so an entry already on disk keeps its spelling. Failures
 * come back as a return value with a text in `error`; no state is kept between calls.
 */
#include "node_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace answer {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Follows symbolic links, so a link to a directory counts as one. Any stat failure reads as "not a
// directory".
bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads errno as it stands, so it has to run before a cleanup call can change it; PlaceLink builds
// its message before the unlink for that reason.
std::string ErrnoText() { return std::strerror(errno); }

// Points `link_path` at `target`, replacing a link that points elsewhere in
// one rename so that a reader never finds the name missing.
bool PlaceLink(const std::string& link_path, const std::string& target, std::string* error) {
  struct stat st {};
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = link_path + " is not a link to the node's file; move it away";
      return false;
    }
    char buf[4096];
    ssize_t n = readlink(link_path.c_str(), buf, sizeof buf);
    // The comparison is on the link's text, not on the file it leads to. A failed readlink counts
    // as a different target and goes on to the replacement.
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) return true;
    std::string tmp = link_path + ".new";
    // A ".new" link left by an interrupted run would make symlink fail with EEXIST, so it is
    // removed first.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_path.c_str()) != 0) {
      *error = "cannot link " + link_path + ": " + ErrnoText();
      unlink(tmp.c_str());
      return false;
    }
    return true;
  }
  if (symlink(target.c_str(), link_path.c_str()) != 0) {
    // Another answering program may have placed it this moment.
    if (errno == EEXIST && lstat(link_path.c_str(), &st) == 0) return PlaceLink(link_path, target, error);
    *error = "cannot link " + link_path + ": " + ErrnoText();
    return false;
  }
  return true;
}

}  // namespace

std::string LineDirName(int line) { return "LINE" + std::to_string(line); }

std::string LineKvpath(const std::string& kvpath, int line) {
  std::string base = kvpath;
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\" + LineDirName(line);
}

std::string FindNoCase(const std::string& dir, const std::string& name) {
  // The name as written wins over any other spelling: when it is there, the
  // directory (a hundred line homes beside the files) need not be read.
  struct stat st;
  // lstat rather than stat, so a link whose target is gone still counts as present and PlaceLink
  // gets to see it.
  if (!name.empty() && lstat(Join(dir.empty() ? "." : dir, name).c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    if (name == e->d_name) {
      found = name;
      break;
    }
    // Keeps the first match in directory order but reads on, since an exact spelling may still
    // follow and replaces it.
    if (found.empty() && strcasecmp(name.c_str(), e->d_name) == 0) found = e->d_name;
  }
  closedir(d);
  return found;
}

bool HostDirOfDosPath(const std::string& dos_path, std::string* host, std::string* error) {
  std::string rest = dos_path;
  char drive = 'C';
  // Without a drive letter the path is taken on C:. It is walked from the drive's directory
  // whether or not it starts with a separator.
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    rest = rest.substr(2);
  }
  std::string var = std::string("PALVO_DRIVE_") + drive;
  const char* root_env = std::getenv(var.c_str());
  std::string dir;
  if (root_env && *root_env) {
    dir = root_env;
  } else if (drive == 'C') {
    dir = ".";
  } else {
    *error = std::string("drive ") + drive + ": is not set up (" + var + ")";
    return false;
  }
  if (!IsDir(dir)) {
    *error = std::string("drive ") + drive + ": directory " + dir + " is missing";
    return false;
  }
  size_t pos = 0;
  // For "c:\mailer" the rest is "\mailer": the first part is empty and skipped, the second is
  // "mailer", and pos then becomes 8, past the size of 7, which ends the loop. Doubled and
  // trailing separators drop out as empty parts too.
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("\\/", pos);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused so that the walk can't climb above the drive's directory by name.
    if (part == "..") {
      *error = "KVPATH " + dos_path + " must not contain ..";
      return false;
    }
    std::string name = FindNoCase(dir, part);
    if (name.empty() || !IsDir(Join(dir, name))) {
      *error = "no directory " + part + " in " + dir + " (KVPATH " + dos_path + ")";
      return false;
    }
    dir = Join(dir, name);
  }
  *host = dir;
  return true;
}

bool PrepareLineHome(const std::string& home, int line, std::string* error) {
  std::string cnf = FindNoCase(home, "PALVO.CNF");
  if (cnf.empty()) {
    *error = "no PALVO.CNF in " + home;
    return false;
  }
  std::string log = FindNoCase(home, "PALVO.LOG");
  if (log.empty()) {
    // Created here, once, so that no session has to create it through its
    // link while another session appends to it.
    log = "PALVO.LOG";
    // Without O_EXCL or O_TRUNC, a log that another process creates in the meantime is opened and
    // left as it is.
    int fd = open(Join(home, log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = "cannot create " + Join(home, log) + ": " + ErrnoText();
      return false;
    }
    close(fd);
  }
  std::string dir_name = FindNoCase(home, LineDirName(line));
  if (dir_name.empty()) dir_name = LineDirName(line);
  std::string dir = Join(home, dir_name);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + ": " + ErrnoText();
    return false;
  }
  // mkdir reports EEXIST for a plain file of that name as well, so the kind of entry is checked
  // separately.
  if (!IsDir(dir)) {
    *error = dir + " is not a directory";
    return false;
  }
  struct Link {
    const char* name;
    const std::string& target;
  };
  for (const Link& l : {Link{"PALVO.CNF", cnf}, Link{"PALVO.LOG", log}}) {
    std::string name = FindNoCase(dir, l.name);
    if (name.empty()) name = l.name;
    // The target is relative to the line's directory and uses the spelling found in the home: a
    // file "palvo.cnf" gives a link PALVO.CNF to "../palvo.cnf". The links therefore hold when the
    // whole home is moved.
    if (!PlaceLink(Join(dir, name), "../" + l.target, error)) return false;
  }
  return true;
}

// On success the caller owns the descriptor, and closing it gives the line up. Name lookup and
// mkdir match PrepareLineHome, so both reach the same directory and neither needs the other to run
// first.
int LockLineHome(const std::string& home, int line, std::string* error) {
  std::string name = FindNoCase(home, LineDirName(line));
  std::string dir = Join(home, name.empty() ? LineDirName(line) : name);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + ": " + ErrnoText();
    return kLineHomeFailed;
  }
  // O_CLOEXEC keeps a program started with exec from inheriting the descriptor and holding the
  // line after the caller has closed it.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + dir + ": " + ErrnoText();
    return kLineHomeFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close can change it. A busy line leaves `error` untouched, as it is an
    // ordinary outcome.
    bool busy = errno == EWOULDBLOCK;
    if (!busy) *error = "cannot lock " + dir + ": " + ErrnoText();
    close(fd);
    return busy ? kLineHomeBusy : kLineHomeFailed;
  }
  return fd;
}

}  // namespace answer
