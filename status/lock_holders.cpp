#include "status/lock_holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace status {

LockHolders::LockHolders(const std::string& table) {
  std::ifstream in(table);
  if (!in) return;
  known_ = true;
  // "1: FLOCK  ADVISORY  WRITE 14980 fe:00:10953124 0 EOF"; a process
  // waiting for a lock is a line with "->" after the number.
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    // An open-file lock names no process (-1): held, by whom is not known.
    held_[{makedev(major_no, minor_no), static_cast<ino_t>(inode)}] = pid > 0 ? static_cast<int>(pid) : -1;
  }
}

int LockHolders::Holder(const std::string& host_path) const {
  if (!known_) return -1;
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0) return 0;
  auto it = held_.find({st.st_dev, st.st_ino});
  return it == held_.end() ? 0 : it->second;
}

std::string CommandLineOf(int pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace status
