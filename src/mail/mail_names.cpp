#include "mail/mail_names.h"

#include "driver/session_state.h"

std::string MailOutDir() { return State.MailDrive.str() + "\\MAILOUT"; }
std::string FileOutDir() { return MailOutDir() + "\\FILEOUT"; }
std::string MailWorkDir() { return State.MailDrive.str() + "\\MAILWORK"; }
std::string MailInDir() { return State.MailDrive.str() + "\\MAILIN"; }
std::string FileInDir() { return MailInDir() + "\\FILEIN"; }

namespace {
// Characters first..first+count-1 (counted from 1); shorter near the end.
std::string CopyChars(const std::string& text, size_t first, size_t count) {
  if (first > text.size()) return {};
  return text.substr(first - 1, count);
}
}  // namespace

void FormNodeExtension() {
  const std::string& address = State.NodeTable[State.CurrentNode].Address.str();
  State.NodeExtension = CopyChars(address, 5, 3) + "." + CopyChars(address, 1, 3);
}

bool IsMailPacket(std::string_view name) {
  return name.substr(0, 2) == "G0" || name.substr(0, 2) == "B0";
}

std::string OutgoingPattern(char kind) {
  return MailOutDir() + "\\" + kind + "0???" + State.NodeExtension.str();
}

std::string RequestListPattern() { return OutgoingPattern('R'); }

std::string FileOutPattern(std::string_view name) { return FileOutDir() + "\\" + std::string(name); }
