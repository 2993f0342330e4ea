#include "mail/outgoing.h"

#include "console/console.h"
#include "machine/dos/dos.h"
#include "mail/mail_names.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace dos = machine::dos;

// Where a run-time error in the host's request listing is reported.
constexpr char kRemoteRequestsPlace[] = "ResolveRemoteRequests";

void ScanOutgoingMail() {
  State.HaveOutgoingMail = false;
  State.OutgoingMailK = 0;
  // In host mode the requested files are already in PALVO.OUT.
  if (State.FileRequestCount > 0)
    IoCheck(State.WorkFile.Append(HomeFile("PALVO.OUT")), "ScanOutgoingMail");
  else
    IoCheck(State.WorkFile.Rewrite(HomeFile("PALVO.OUT")), "ScanOutgoingMail");
  WriteLine("Checking for outgoing mail.");
  for (char kind : {'G', 'B'}) {
    for (const dos::SearchRec& found : dos::FindFiles(OutgoingPattern(kind), dos::kAttrArchive)) {
      State.HaveOutgoingMail = true;
      IoCheck(State.WorkFile.WriteLn(MailOutDir() + "\\" + found.name), "ScanOutgoingMail");
      WriteLine(found.name + " -> " + State.NodeTable[State.CurrentNode].Address);
      // Whole kilobytes per file; the 16-bit sum wraps.
      State.OutgoingMailK = static_cast<uint16_t>(State.OutgoingMailK + found.size / 1024);
    }
  }
  if (!State.HaveOutgoingMail) {
    WriteLine("No mail found to deliver.");
  } else {
    if (State.OutgoingMailK == 0) State.OutgoingMailK = 1;
    WriteLine("Total mail to deliver: " + IntToText(State.OutgoingMailK) + "k");
  }
  IoCheck(State.WorkFile.Close(), "ScanOutgoingMail");
}

void ScanLocalRequests() {
  WriteLine("Looking for user file requests.");
  State.FileRequestCount = 0;
  int left_out = 0;
  for (const dos::SearchRec& found : dos::FindFiles(RequestListPattern(), dos::kAttrArchive)) {
    std::vector<std::string> names;
    IoCheck(ReadRequestList(MailOutDir() + "\\" + found.name, &names), "ScanLocalRequests");
    for (const std::string& name : names) {
      if (State.FileRequestCount >= MaxFileRequests) {
        ++left_out;
        continue;
      }
      State.FileRequestCount++;
      State.FileRequests[State.FileRequestCount] = name;
      WriteLine(".FR -> [" + State.FileRequests[State.FileRequestCount] + "]");
    }
  }
  if (left_out > 0)
    WriteLine("Only " + IntToText(MaxFileRequests) + " file requests can be sent; " +
              IntToText(left_out) + " left out.");
  if (State.FileRequestCount == 0)
    WriteLine("No file requests found.");
  else
    WriteLine("Total number of file requests: " + IntToText(State.FileRequestCount));
}

int ReadRequestList(std::string_view dos_path, std::vector<std::string>* names) {
  dos::TextFile list;
  if (int error = list.Reset(dos_path); error != dos::kOk) return error;
  // The end is tested after each line: an empty list is one empty request.
  do {
    std::string line;
    if (int error = list.ReadLn(line); error != dos::kOk) return error;
    names->push_back(FileRequestName(line).str());
  } while (!list.Eof());
  return list.Close();
}

bool RequestNameAllowed(std::string_view name) {
  return !name.empty() && name.find_first_of(":\\/") == std::string_view::npos;
}

void BeginRemoteRequests() { State.FileRequestCount = 0; }

void ResolveRemoteRequest(std::string_view name) {
  WriteLine("Remote File Request -> [" + ShownName(name) + "]");
  LogLine("    FR: " + ShownName(name));
  if (!RequestNameAllowed(name)) return;
  for (const dos::SearchRec& found : dos::FindFiles(FileOutPattern(name), dos::kAttrArchive)) {
    // The search returns bare 8.3 names of FILEOUT; anything else is not
    // a file of FILEOUT and is not offered.
    if (!dos::IsValid83(found.name)) continue;
    // The count is 16 bits; a caller asking for more is not given more
    // (a wrapped count would start PALVO.OUT anew halfway).
    if (State.FileRequestCount == UINT16_MAX) break;
    State.FileRequestCount++;
    if (State.FileRequestCount == 1)
      IoCheck(State.WorkFile.Rewrite(HomeFile("PALVO.OUT")), kRemoteRequestsPlace);
    IoCheck(State.WorkFile.WriteLn(FileOutDir() + "\\" + found.name), kRemoteRequestsPlace);
    WriteLine("Found -> [" + found.name + "]");
  }
}

void EndRemoteRequests() {
  if (State.FileRequestCount > 0) IoCheck(State.WorkFile.Close(), kRemoteRequestsPlace);
  WriteLine("Number of file requests found: " + IntToText(State.FileRequestCount));
}
