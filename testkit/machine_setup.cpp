/*
 * Puts the process-wide machine and session state into a known condition and sets it up for a
 * scenario. PowerOn and PowerOff bracket a run; in between, the drive and node helpers fill in
 * State, and AttachLine puts a chip behind a COM port and opens it. PowerOn resets the session
 * state, so helpers that write State must run after it.
 */
#include "machine_setup.h"

#include <stdlib.h>

#include <filesystem>

#include "machine/pc/pc.h"
#include "machine/screen/screen.h"
#include "mail/mail_names.h"
#include "serial/serial.h"
#include "state/session_state.h"

namespace testkit {

namespace {

constexpr long kLineSpeed = 38400;

}  // namespace

void RemoveLines() {
  SerialResetForTest();
  machine::pc::Reset();
}

void PowerOn(machine::FakeClock* clock) {
  machine::SetClock(clock);
  machine::SetFinalExit(machine::ThrowProgramExit);
  machine::ResetExitState();
  machine::screen::Reset();
  machine::screen::StartCapture();
  machine::screen::ClearCaptured();
  machine::keyboard::UseScriptedKeys(true);
  RemoveLines();
  ResetSessionState();
}

void PowerOff() {
  RemoveLines();
  ResetSessionState();
  machine::ResetExitState();
  machine::SetFinalExit(nullptr);
  machine::screen::StopCapture();
  machine::SetClock(nullptr);
}

void MakeMailDirs(const std::string& root) {
  for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"})
    std::filesystem::create_directories(root + "/" + dir);
}

void UseDriveC(const std::string& root) {
  setenv("PALVO_DRIVE_C", root.c_str(), 1);
  State.MailDrive = "C:";
  State.HomeDir = "C:\\MAILER";
  State.ComPort = 1;
}

void AttachLine(int port, std::unique_ptr<machine::Line> line, bool use_fifo) {
  // Lines from an earlier call go first, so a second attach replaces the first instead of adding
  // to it.
  RemoveLines();
  SerialInit();
  machine::pc::InstallComPort(port, std::move(line), machine::UartKind::k16550A);
  PortSetLine(static_cast<uint8_t>(port), kLineSpeed, 0, 8, 1);
  PortOpen(static_cast<uint8_t>(port), ReceiveBufferSize, use_fifo);
}

machine::ScriptLine* AttachScriptLine(int port) {
  auto line = std::make_unique<machine::ScriptLine>();
  // Taken before the move: AttachLine gets the ownership, and the caller's pointer lasts only
  // until the line is removed.
  machine::ScriptLine* raw = line.get();
  AttachLine(port, std::move(line));
  return raw;
}

void ReopenPort(int port) {
  SerialInit();
  PortOpen(static_cast<uint8_t>(port), ReceiveBufferSize, true);
}

void TalkToMailNode() {
  State.OwnAddress = "123/045";
  // The table is used from index 1, matching a NodeCount and CurrentNode of 1.
  State.NodeTable[1].Address = "123/077";
  State.NodeCount = 1;
  State.CurrentNode = 1;
  FormNodeExtension();
}

void CallNode(const std::string& phone) {
  State.OwnAddress = "100/001";
  State.ModemInit = "ATZ";
  State.DialPrefix = "ATDT";
  State.NodeCount = 1;
  State.NodeTable[1] = {"100/002", phone, "SECRET"};
  State.CurrentNode = 1;
  State.CommandArg = "100/002";
}

}  // namespace testkit
