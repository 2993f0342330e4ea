// The no-replace rename for file systems that refuse renameat2's
// RENAME_NOREPLACE: a hard link under the new name, then the old name goes.
#pragma once

#include <string>

namespace machine::dos::detail {

// Host paths in; a DOS error number out (5 when `to_host` is taken).
int RenameByLink(const std::string& from_host, const std::string& to_host);

}  // namespace machine::dos::detail
