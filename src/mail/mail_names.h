// The five mail directories, the names of mail files and the search patterns
// built from MailDrive and NodeExtension.
#pragma once

#include <string>
#include <string_view>

// Directories at the root of MailDrive (never created by PALVO).
std::string MailOutDir();   // MailDrive\MAILOUT
std::string FileOutDir();   // MailDrive\MAILOUT\FILEOUT
std::string MailWorkDir();  // MailDrive\MAILWORK
std::string MailInDir();    // MailDrive\MAILIN
std::string FileInDir();    // MailDrive\MAILIN\FILEIN

// NodeExtension := characters 5-7 of NodeTable[CurrentNode].Address, ".",
// characters 1-3, taken by position without looking at the address's form.
void FormNodeExtension();
// The same for any address: the tail of the mail file names for that node.
std::string NodeExtensionOf(std::string_view address);
// The address a NodeExtension stands for (nnn.mmm -> mmm/nnn), the way back.
std::string AddressOfNodeExtension(std::string_view node_extension);

// A mail packet is a name that begins with "G0" or "B0" (upper case).
bool IsMailPacket(std::string_view name);

// MailDrive\MAILOUT\<kind>0???<NodeExtension>; kind is 'G', 'B' or 'R'.
std::string OutgoingPattern(char kind);
// The name part of such a pattern for any generation and node:
// <kind><generation>???<node_extension>, e.g. G2???002.100 (retired copies).
std::string MailNamePattern(char kind, char generation, std::string_view node_extension);
// The NodeExtension that a mail file name carries (characters 6 to 12);
// empty for a name too short to carry one. Only a match of MailNamePattern
// makes the name a mail file of that node.
std::string_view NodeExtensionInName(std::string_view name);
// MailDrive\MAILOUT\R0???<NodeExtension>: request lists for the other system.
std::string RequestListPattern();
// MailDrive\MAILOUT\FILEOUT\<name>: files matching one remote request.
std::string FileOutPattern(std::string_view name);
