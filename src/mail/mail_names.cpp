/*
 * Builds the mail directories, file names and search patterns as plain strings, without touching
 * the disk. Directories are put together from State.MailDrive at each call, but the outgoing
 * patterns use the stored State.NodeExtension, so FormNodeExtension must run again after
 * CurrentNode changes.
 */
#include "mail/mail_names.h"

#include "state/session_state.h"

std::string MailOutDir() { return State.MailDrive.str() + "\\MAILOUT"; }
std::string FileOutDir() { return MailOutDir() + "\\FILEOUT"; }
std::string MailWorkDir() { return State.MailDrive.str() + "\\MAILWORK"; }
std::string MailInDir() { return State.MailDrive.str() + "\\MAILIN"; }
std::string FileInDir() { return MailInDir() + "\\FILEIN"; }

namespace {
// Characters first..first+count-1 (counted from 1); shorter near the end.
std::string CopyChars(const std::string& text, size_t first, size_t count) {
  // Guards substr, which throws when its start lies past the end; `first` must be at least 1.
  if (first > text.size()) return {};
  return text.substr(first - 1, count);
}
}  // namespace

std::string NodeExtensionOf(std::string_view address) {
  const std::string text(address);
  // "100/002" gives "002.100"; a short "100" gives ".100".
  return CopyChars(text, 5, 3) + "." + CopyChars(text, 1, 3);
}

void FormNodeExtension() { State.NodeExtension = NodeExtensionOf(State.NodeTable[State.CurrentNode].Address.str()); }

std::string AddressOfNodeExtension(std::string_view node_extension) {
  const std::string text(node_extension);
  return CopyChars(text, 5, 3) + "/" + CopyChars(text, 1, 3);
}

bool IsMailPacket(std::string_view name) {
  // The comparison is case-sensitive, and a name shorter than two characters gives false.
  return name.substr(0, 2) == "G0" || name.substr(0, 2) == "B0";
}

std::string MailNamePattern(char kind, char generation, std::string_view node_extension) {
  // The braces matter: with parentheses the two characters would be taken as a count and a fill
  // character.
  return std::string{kind, generation} + "???" + std::string(node_extension);
}

std::string OutgoingPattern(char kind) {
  return MailOutDir() + "\\" + MailNamePattern(kind, '0', State.NodeExtension.str());
}

std::string_view NodeExtensionInName(std::string_view name) {
  // Kind, generation and three sequence characters come first.
  constexpr size_t kExtensionStart = 5;
  // "G0001002.100" gives "002.100".
  return name.size() > kExtensionStart ? name.substr(kExtensionStart) : std::string_view{};
}

std::string RequestListPattern() { return OutgoingPattern('R'); }

std::string FileOutPattern(std::string_view name) { return FileOutDir() + "\\" + std::string(name); }
