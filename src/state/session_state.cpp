/*
 * Defines the one State that the program shares, puts it back to its starting values and builds
 * paths in HomeDir. A field added to SessionState also needs a line in ResetSessionState, or its
 * value carries over into the next session.
 */
#include "state/session_state.h"

SessionState State;

void ResetSessionState() {
  // The result of closing is not passed to IoCheck, so a failure here does not stop the run.
  if (State.LogFile.IsOpen()) State.LogFile.Close();
  if (State.WorkFile.IsOpen()) State.WorkFile.Close();
  // Every field back to zero, empty or false; the two files stay closed.
  State.ComPort = 0;
  State.BaudRate = 0;
  State.ModemInit = "";
  State.DialPrefix = "";
  State.MailDrive = "";
  State.OwnAddress = "";
  for (auto& node : State.NodeTable) node = NodeEntry{};
  State.NodeCount = 0;
  State.SearchPath.clear();
  State.HomeDir = "";
  State.HsLinkPath.clear();
  State.DosHsLinkPath.clear();
  State.HsLinkShown.clear();
  State.DosNodes.clear();
  State.DosLimits = machine::dosbox::RelayLimits{};
  State.CommandArg = "";
  State.NodeExtension = "";
  State.TodayText = "";
  State.CurrentNode = 0;
  State.TryCount = 0;
  State.TimerStart = 0;
  State.PhaseStart.reset();
  State.RxChar = 0;
  State.WorkLine = "";
  for (auto& request : State.FileRequests) request = "";
  State.FileRequestCount = 0;
  State.HaveOutgoingMail = false;
  State.OutgoingMailK = 0;
  State.RemoteMailK = 0;
  State.RemoteVersion = 0;
  State.RemoteSerial = 0;
  State.LastKey = 0;
}

// "C:\MAILER" and "PALVO.CNF" give "C:\MAILER\PALVO.CNF"; HomeDir must be set first.
std::string HomeFile(std::string_view name) { return State.HomeDir.str() + "\\" + std::string(name); }
