// A directory of a test's or benchmark's own, removed with everything in it
// at the end.
#pragma once

#include <string>

namespace testkit {

class TempDir {
 public:
  // <base>/palvo-<tag>-XXXXXX, the base $TMPDIR (or /tmp) unless given;
  // path() is empty when it could not be made.
  explicit TempDir(const std::string& tag = "test", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Left in place at the end (to be looked at after a failure).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace testkit
