/*
 * Gathers the status of one PALVO home from its configuration, mail directories and log. LoadHome
 * must succeed first, because ReadHome takes the addresses and directories from State. ReadHome
 * lists the configured nodes, adds those found only in the outgoing mail, and then attaches last
 * calls and kept partial files by address. Trouble met on the way is added to `problems` and the
 * reading goes on, so a status can be incomplete.
 */
#include "status/home.h"

#include <algorithm>
#include <map>
#include <set>

#include "console/short_string.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"
#include "mail/mail_names.h"
#include "mail/outgoing.h"
#include "state/configuration.h"
#include "state/session_state.h"
#include "status/call_log.h"
#include "status/lock_holders.h"
#include "status/mailout.h"
#include "status/partials.h"

namespace status {

namespace {

constexpr char kConfiguration[] = "PALVO.CNF";
constexpr char kLog[] = "PALVO.LOG";

// The Linux path of a DOS path; the problem is added when it cannot be used.
std::string HostPath(const std::string& dos_path, machine::dos::Access want, HomeStatus* home) {
  // The path is returned even when a problem was recorded, so the caller can carry on.
  const std::string problem = machine::dos::PathProblem(dos_path, want);
  if (!problem.empty()) home->problems.push_back(problem);
  return machine::dos::Resolve(dos_path).host;
}

NodeStatus& NodeOf(const std::string& extension, std::map<std::string, size_t>* index, HomeStatus* home) {
  // The index holds positions, not pointers, because push_back can move the nodes. For the same
  // reason a returned reference is good only until the next node is added.
  auto it = index->find(extension);
  if (it != index->end()) return home->nodes[it->second];
  NodeStatus node;
  node.address = AddressOfNodeExtension(extension);
  node.node_extension = extension;
  (*index)[extension] = home->nodes.size();
  home->nodes.push_back(node);
  return home->nodes.back();
}

void AddMailOut(const std::map<std::string, NodeFiles>& scan, std::map<std::string, size_t>* index,
                HomeStatus* home, const LockHolders& locks) {
  for (const auto& [extension, files] : scan) {
    // A node without a node line is shown only for what waits for it.
    const bool something = files.mail.count || files.retired[0] || files.retired[1] || files.request_lists.count;
    // A busy mark is not part of `something`, so a node without a node line is not listed for a
    // busy mark alone.
    if (!index->count(extension) && !something) continue;
    NodeStatus& node = NodeOf(extension, index, home);
    node.mail = files.mail;
    node.retired[0] = files.retired[0];
    node.retired[1] = files.retired[1];
    node.request_lists = files.request_lists;
    for (const std::string& list : files.request_list_names) {
      std::vector<std::string> names;
      // An unreadable list is reported, and whatever names were obtained are still added below.
      if (int error = ReadRequestList(MailOutDir() + "\\" + list, &names); error != machine::dos::kOk)
        home->problems.push_back("cannot read the request list " + list + " (DOS error " + std::to_string(error) + ")");
      node.requests.insert(node.requests.end(), names.begin(), names.end());
    }
    if (!files.busy_mark.empty()) {
      node.busy.present = true;
      // Uses home->mailout_host, which ReadHome must have set before the scan is added.
      node.busy.holder = locks.Holder(home->mailout_host + "/" + files.busy_mark);
      node.busy.command = CommandLineOf(node.busy.holder);
    }
  }
}

}  // namespace

// There are three outcomes: false with `problem` when the configuration cannot be read, true with
// a `refusal` when its values are unusable, and true with an empty `refusal` when they pass.
bool LoadHome(std::string* problem, std::string* refusal) {
  // Without the reset a second load would append its node lines to those of the first.
  ResetSessionState();
  const std::string home = machine::GetEnv("KVPATH");
  if (home.size() > ShortString<255>::kCapacity) {
    *problem = "KVPATH is longer than 255 characters";
    return false;
  }
  State.HomeDir = home;
  // What palvo would stop on is told here in words, before it is read.
  *problem = machine::dos::PathProblem(HomeFile(kConfiguration), machine::dos::Access::kRead);
  if (!problem->empty()) return false;
  *refusal = CheckConfiguration(ReadConfiguration());
  return true;
}

HomeStatus ReadHome(int64_t now, const std::string& lock_table) {
  HomeStatus home;
  home.now = now;
  home.own_address = State.OwnAddress.str();
  home.kvpath = State.HomeDir.str();
  home.mail_drive = State.MailDrive.str();
  home.home_host = machine::dos::Resolve(HomeFile(kConfiguration)).host;
  // Cutting at the last slash leaves the directory: "/srv/mailer/PALVO.CNF" becomes "/srv/mailer".
  home.home_host = home.home_host.substr(0, home.home_host.rfind('/'));
  const LockHolders locks(lock_table);
  if (!locks.Known()) home.problems.push_back("cannot read " + lock_table + ": who holds a busy mark is not known");

  std::map<std::string, size_t> index;  // NodeExtension -> entry of home.nodes
  for (int i = 1; i <= State.NodeCount; ++i) {
    const std::string address = State.NodeTable[i].Address.str();
    const std::string extension = NodeExtensionOf(address);
    if (index.count(extension)) continue;  // palvo takes the first line of an address
    NodeStatus& node = NodeOf(extension, &index, &home);
    // Replaces the address derived from the extension with the text of the node line, which is the
    // key for finding calls and partials.
    node.address = address;
    node.configured = true;
    // The node line's fixed columns pad the number with spaces.
    node.phone = State.NodeTable[i].Phone.str();
    // For a phone of spaces only, npos + 1 wraps to 0 and the whole text is erased.
    node.phone.erase(node.phone.find_last_not_of(' ') + 1);
  }

  home.mailout_host = HostPath(MailOutDir(), machine::dos::Access::kDirectory, &home);
  std::map<std::string, NodeFiles> scan;
  std::string problem;
  if (ScanMailOut(home.mailout_host, &scan, &problem)) AddMailOut(scan, &index, &home, locks);
  else home.problems.push_back(problem);

  // Collected after the mail scan, so nodes without a node line also get their last call and
  // partials.
  std::set<std::string> addresses;
  std::vector<std::string> address_list;
  for (const NodeStatus& node : home.nodes) {
    addresses.insert(node.address);
    address_list.push_back(node.address);
  }
  std::map<std::string, LastCall> calls;
  const std::string log = machine::dos::Resolve(HomeFile(kLog)).host;
  // Calls found before a read failed are still used; a node without one keeps its default
  // last_call.
  if (!LastCalls(log, addresses, &calls)) home.problems.push_back("cannot read " + log);
  for (NodeStatus& node : home.nodes)
    if (auto it = calls.find(node.address); it != calls.end()) node.last_call = it->second;

  home.mailwork_host = HostPath(MailWorkDir(), machine::dos::Access::kDirectory, &home);
  for (Partial& partial : KeptPartials(home.mailwork_host, address_list, locks)) {
    // A partial without a sender must not match a node whose address is empty, as an empty node
    // line produces, so it goes to the unknown senders.
    auto node = std::find_if(home.nodes.begin(), home.nodes.end(),
                             [&](const NodeStatus& n) { return !partial.node.empty() && n.address == partial.node; });
    if (node != home.nodes.end()) node->partials.push_back(partial);
    else home.partials_of_unknown_sender.push_back(partial);
  }
  return home;
}

}  // namespace status
