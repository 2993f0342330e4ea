// One read of MAILOUT: what waits there for each node, told by the names.
//
// A name says what a file is (mail packet, retired copy, request list, busy
// mark) and for which node (its NodeExtension); only the files whose size
// or age is shown are looked at further, so a MAILOUT of many retired
// copies costs one directory read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "status/view.h"

namespace status {

enum class MailOutKind { kOther, kMail, kRetired1, kRetired2, kRequestList, kBusyMark };

struct MailOutName {
  MailOutKind kind = MailOutKind::kOther;
  std::string node_extension;  // upper case, as the mail names carry it
};

// What `name` is in MAILOUT: a mail name (G0/B0, G1/B1, G2/B2, R0) that
// matches the pattern of the NodeExtension it carries, or a busy mark
// (BSY + NodeExtension); letter case does not count, as for DOS.
MailOutName ClassifyMailOutName(std::string_view name);

// What one node has in MAILOUT.
struct NodeFiles {
  FileCount mail;
  uint64_t retired[2] = {};
  FileCount request_lists;
  std::vector<std::string> request_list_names;  // as the directory holds them
  std::string busy_mark;                        // the mark's name, empty when there is none
};

// Reads the Linux directory `dir` once; false with the reason in `*problem`
// when it cannot be read. Packets and request lists are counted as palvo
// sees them (a symbolic link as what it points to), retired copies by name.
bool ScanMailOut(const std::string& dir, std::map<std::string, NodeFiles>* by_extension, std::string* problem);

}  // namespace status
