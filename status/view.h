// What the status view shows of a home: for each node the mail and request
// lists waiting in MAILOUT, the retired copies, the last call from PALVO.LOG,
// its busy mark and the partial files kept for resuming. Times are seconds
// since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace status {

// Files of one kind: how many, their bytes, the oldest one's change time.
struct FileCount {
  uint64_t count = 0;
  uint64_t bytes = 0;
  int64_t oldest = 0;  // 0 when there is none
  void Add(uint64_t size, int64_t mtime);
};

// How the last call with a node went, as PALVO.LOG tells it.
struct LastCall {
  bool found = false;
  std::string stamp;      // the stamp of the call's first line, as logged
  int64_t when = 0;       // that stamp in local time; 0 when it is not one
  bool outgoing = false;  // this side called (else it answered)
  std::string result;     // the log entry that says how the call ended
  std::string note;       // details that change the result's meaning ("NO FILE TRANSFER"), "; " between them
  bool ok = false;        // it ended as planned: a transfer without failures, or nothing to do
  int sent = 0;           // files sent and received whole, and those cut off either way
  int received = 0;
  int failed = 0;
};

// The per-node busy mark in MAILOUT and who holds it.
struct BusyMark {
  bool present = false;  // the mark's file is there
  int holder = 0;        // the process that holds it; 0: nobody (left by a session that ended); -1: not known
  std::string command;   // that process's command line
};

// A file kept in MAILWORK to be resumed at the next call.
struct Partial {
  std::string program;    // who keeps it: "hslink", or "DOS" for the DOS transfer program
  std::string node;       // who sent it; empty when that is not known
  std::string file;       // the name it was sent under; empty when not known
  std::string kept_as;    // its name below MAILWORK
  uint64_t bytes = 0;     // bytes held
  uint64_t size = 0;      // the whole file's size; 0 when not known
  int64_t changed = 0;    // last written
  int64_t removed_at = 0; // when it is removed unless taken up
  bool in_use = false;    // a transfer works on it now
};

struct NodeStatus {
  std::string address;
  std::string node_extension;
  bool configured = false;  // has a node line in PALVO.CNF
  std::string phone;
  FileCount mail;            // G0 and B0 packets waiting
  uint64_t retired[2] = {};  // copies of generations 1 and 2, counted by their names alone
  FileCount request_lists;   // R0 lists
  std::vector<std::string> requests;  // the names those lists ask for
  LastCall last_call;
  BusyMark busy;
  std::vector<Partial> partials;
};

struct HomeStatus {
  int64_t now = 0;
  std::string own_address;
  std::string kvpath;      // the home's DOS path
  std::string home_host;   // and its Linux directory
  std::string mail_drive;  // line 5 of PALVO.CNF
  std::string mailout_host;
  std::string mailwork_host;
  std::vector<NodeStatus> nodes;  // PALVO.CNF's order, then nodes that only file names name
  std::vector<Partial> partials_of_unknown_sender;
  std::vector<std::string> problems;  // what could not be read, and why
};

}  // namespace status
