/*
 * Makes a uniquely named directory on construction and removes it on destruction.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>

namespace testkit {

TempDir::TempDir(const std::string& tag, const std::string& base) {
  const char* tmpdir = getenv("TMPDIR");
  const std::string dir = !base.empty() ? base : tmpdir && *tmpdir ? tmpdir : "/tmp";
  std::string templ = dir + "/palvo-" + tag + "-XXXXXX";
  // mkdtemp fills in the X's in place, so templ then holds the real name.
  if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
