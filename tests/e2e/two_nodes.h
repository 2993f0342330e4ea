// Two PALVO systems on this machine: a caller (100/001) that dials through the
// virtual modem and the phone book, and a host (100/002) answered by
// palvo-answer running the sample batch script. Real programs throughout.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hslink/store.h"
#include "mail/recovery.h"
#include "support/process.h"
#include "temp_dir.h"

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Linux path below a node's drive C:.
  std::string Caller(const std::string& rel) const { return root_ + "/caller/" + rel; }
  std::string Host(const std::string& rel) const { return root_ + "/host/" + rel; }
  static void Write(const std::string& path, const std::string& content);
  static std::string Read(const std::string& path);
  static bool Exists(const std::string& path);
  // `n` bytes of every value, not repeating within a block.
  static std::string Big(size_t n);
  // Sorted file names, dot-files included but the transfer program's record.
  static std::vector<std::string> List(const std::string& dir);
  // The same of a MAILWORK's hidden state directory (none when it is
  // missing), but the recovery lock's file, which stays there.
  static std::vector<std::string> ListState(const std::string& mailwork);
  // What a MAILWORK and its state directory hold besides the record that is
  // neither a resumable partial nor the list of files reported once (a live
  // claim cannot be there once every session has ended).
  static std::vector<std::string> Leftovers(const std::string& dir);
  // A node's PALVO.LOG, stamps removed from stamped lines.
  static std::vector<std::string> LogEntries(const std::string& log_path);
  static bool Contains(const std::vector<std::string>& lines, const std::string& line);

  // Writes PALVO.CNF of both nodes; passwords as given.
  void Configure(const std::string& caller_password, const std::string& host_password);
  // Starts the answering side for the host; `script` defaults to the sample.
  void StartHost(int lines = 1, long calls = 1, const std::string& script = "",
                 const std::vector<std::string>& extra_env = {});
  // An answering side (palvo-answer and the sample script, or `script`) for
  // the node on the Linux directory `drive`; its port in `*port` (0 when it
  // did not start listening).
  std::unique_ptr<BackgroundProcess> StartAnswering(const std::string& drive, const std::string& home,
                                                    const std::string& kvpath, int lines, long calls,
                                                    const std::string& script, const std::vector<std::string>& extra_env,
                                                    int* port);
  // Points the caller's phone book entry at `port` (the host's by default).
  void WritePhoneBook(int port = 0);
  ProcessResult CallHost(const std::string& address = "100/002", const std::string& keys = "");
  // How the caller's palvo is run: its drive, home, phone book and PATH.
  ProcessOptions CallerOptions() const;
  // Waits until the host's `n`th call has ended (its palvo /H and script);
  // false when that does not happen within `timeout` seconds.
  bool AwaitHostCalls(int n, double timeout = 60);
  // Waits for the answering side to end after its calls; its whole output.
  std::string WaitHost(double timeout = 60);
  // The errorlevel palvo /H ended with, as the sample script reports it; -1 if none.
  static int HostErrorlevel(const std::string& host_output, int call = 1);

  testkit::TempDir temp_{"e2e"};
  std::string root_ = temp_.path();
  std::string bin_;
  int port_ = 0;
  std::string home_;                // the host's home directory (Linux); Host("MAILER") when empty
  std::string kvpath_ = "C:\\MAILER";  // and its DOS path
  std::unique_ptr<BackgroundProcess> host_;
  std::vector<std::string> caller_env_;  // settings for the caller's palvo beyond its defaults
};
