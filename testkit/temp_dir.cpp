#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>

namespace testkit {

TempDir::TempDir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/palvo-" + tag + "-XXXXXX";
  if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
