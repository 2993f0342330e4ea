// The rename that never replaces, on host paths: renameat2's
// RENAME_NOREPLACE, or where the file system refuses that flag, a hard link
// under the new name and then the old name goes. Used by the DOS services and
// by the transfer program's receive directory alike.
#pragma once

#include <string>

namespace machine::dos {

// 0 when renamed; otherwise errno (EEXIST when `to_host` is taken), and
// nothing has changed.
int RenameNoReplaceHost(const std::string& from_host, const std::string& to_host);

namespace detail {
// The fallback alone (for tests): link, then unlink; errno as above.
int RenameByLink(const std::string& from_host, const std::string& to_host);
}  // namespace detail

}  // namespace machine::dos
