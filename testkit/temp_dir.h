// A directory of a test's or benchmark's own, removed with everything in it
// at the end.
#pragma once

#include <string>

namespace testkit {

class TempDir {
 public:
  // $TMPDIR (or /tmp) /palvo-<tag>-XXXXXX; path() is empty when it could not
  // be made.
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testkit
