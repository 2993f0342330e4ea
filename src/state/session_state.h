// The program-wide state of one run: every variable that more than one
// procedure uses. Everything starts zero, empty or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/short_string.h"
#include "console/text.h"
#include "machine/dos/dos.h"
#include "machine/dosbox/relay.h"

constexpr uint8_t ProgramVersion = 2;
constexpr uint16_t SerialNumber = 1993;
constexpr int MaxNodes = 100;
constexpr int MaxFileRequests = 100;
// One requested name as the caller sends it: a request list's line cut to 13.
using FileRequestName = ShortString<13>;
constexpr uint16_t ReceiveBufferSize = 4096;

// One node this system exchanges mail with.
struct NodeEntry {
  ShortString<7> Address;
  ShortString<14> Phone;
  ShortString<20> Password;
};

struct SessionState {
  uint8_t ComPort = 0;
  uint16_t BaudRate = 0;
  ShortString<255> ModemInit;
  ShortString<255> DialPrefix;
  ShortString<2> MailDrive;
  ShortString<7> OwnAddress;
  NodeEntry NodeTable[MaxNodes + 1];  // entries 1..NodeCount
  uint8_t NodeCount = 0;
  std::string SearchPath;  // the Linux PATH, kept whole
  ShortString<255> HomeDir;  // KVPATH; a longer one is refused at start rather than cut
  std::string HsLinkPath;     // the Linux transfer program, when found: a Linux path, kept whole
  std::string DosHsLinkPath;  // a DOS HSLINK.EXE, run under DOSBox, when found
  std::string HsLinkShown;    // as the settings line shows them
  std::vector<std::string> DosNodes;  // PALVO_DOS_NODES: who gets the DOS one when both are found ("*": all)
  machine::dosbox::RelayLimits DosLimits;  // the DOS program's run: PALVO_DOS_STALL_LIMIT, PALVO_DOS_END_LIMIT
  ShortString<7> CommandArg;
  ShortString<7> NodeExtension;
  ShortString<9> TodayText;
  uint16_t CurrentNode = 0;
  uint16_t TryCount = 0;
  SecondsOfDay TimerStart = 0;
  std::optional<SecondsOfDay> PhaseStart;  // the start of the handshake phase under way, if any
  uint8_t RxChar = 0;
  ShortString<255> WorkLine;
  FileRequestName FileRequests[MaxFileRequests + 1];  // entries 1..FileRequestCount
  uint16_t FileRequestCount = 0;
  bool HaveOutgoingMail = false;
  uint16_t OutgoingMailK = 0;
  uint16_t RemoteMailK = 0;
  uint8_t RemoteVersion = 0;
  uint16_t RemoteSerial = 0;
  machine::dos::TextFile LogFile;
  machine::dos::TextFile WorkFile;
  uint8_t LastKey = 0;
};

extern SessionState State;

// Zeroes the state again (tests run several sessions in one process).
void ResetSessionState();

// The path of a file in HomeDir: HomeDir + "\" + name.
std::string HomeFile(std::string_view name);
