/*
 * Reads and writes the serial line for both session roles and ends the run when the line fails.
 * ReceiveByte leaves its byte in State.RxChar and measures the phase from State.PhaseStart, which
 * BeginPhase sets. Failures go to EndSession, which looks up a row and has RunEndSteps carry it
 * out. Those steps may send, hang up or wait for the remote and so come back to EndSession, but
 * the rows for a failed line neither send nor receive, which ends the chain.
 */
#include "session/link.h"

#include <string>

#include "console/console.h"
#include "console/text.h"
#include "console/windows.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "serial/serial.h"
#include "session/control_bytes.h"
#include "state/activity_log.h"
#include "state/session_state.h"

namespace {

// Where a row's pause is: the steps after it are EndSession's (0 when it has none).
int AfterPause(const SessionEndRow& row) {
  // The result is one past the pause, so 0 is free to mean "no pause". HostRejectedId has its
  // pause at index 1 and gives 2: StartSessionEnd runs step 0, EndSession steps 2 to 4.
  for (int i = 0; i < MaxEndSteps; ++i)
    if (row.steps[i].kind == EndStepKind::kPause) return i + 1;
  return 0;
}

// Runs the steps from first up to, but not including, last.
void RunEndSteps(const SessionEndRow& row, int first, int last, std::initializer_list<std::string_view> details) {
  for (int i = first; i < last; ++i) {
    const EndStep& step = row.steps[i];
    const std::string text = FillEndText(step.text, row, details);
    switch (step.kind) {
      case EndStepKind::kNone:
      case EndStepKind::kPause:
        break;
      case EndStepKind::kConsole:
        // An empty text still prints a blank line here, unlike the log and notice steps.
        WriteLine(text);
        break;
      case EndStepKind::kLog:
        if (!text.empty()) LogLine(text);
        break;
      case EndStepKind::kNotice:
        if (!text.empty()) machine::screen::Notice(text);
        break;
      case EndStepKind::kSendRaw:
        PortSendChar(State.ComPort, step.byte);
        break;
      case EndStepKind::kSendByte:
        // A failed send ends the run through the NotClearToSend row, and the rest of this row is
        // dropped.
        SendByte(step.byte);
        break;
      case EndStepKind::kHangUp:
        Disconnect();
        break;
      case EndStepKind::kHangUpIfCarrier:
        if (PortCarrier(State.ComPort)) Disconnect();
        break;
      case EndStepKind::kAwaitRemoteEnd:
        AwaitRemoteEnd();
    }
  }
}

}  // namespace

void EndSession(SessionEnd why, std::initializer_list<std::string_view> details) {
  const SessionEndRow& row = EndRow(why);
  RunEndSteps(row, AfterPause(row), MaxEndSteps, details);
  Finish(row.exit_code);
}

// Does nothing for a row without a pause. No details are passed, so {0} in these steps would come
// out empty.
void StartSessionEnd(SessionEnd why) {
  const SessionEndRow& row = EndRow(why);
  const int pause = AfterPause(row);
  if (pause > 0) RunEndSteps(row, 0, pause - 1, {});
}

void BeginPhase() { State.PhaseStart = ClockSeconds(); }

void ReceiveByte() {
  SecondsOfDay start = ClockSeconds();
  while (true) {
    // Checked before every byte, so a remote that keeps talking is bounded too.
    bool in_phase = State.PhaseStart.has_value();
    if (in_phase && SecondsSince(*State.PhaseStart) > PhaseLimit) EndSession(SessionEnd::PhaseTooLong);
    // Reading comes before the carrier check, so a byte already received is handed over before a
    // lost carrier ends the session.
    if (PortReadChar(State.ComPort, State.RxChar)) return;
    if (!PortCarrier(State.ComPort)) EndSession(SessionEnd::CarrierLost);
    if (SecondsSince(start) > SilenceLimit) EndSession(SessionEnd::Silence);
    // Idles towards whichever limit comes first.
    if (in_phase && PhaseLimit - SecondsSince(*State.PhaseStart) < SilenceLimit - SecondsSince(start)) {
      // With 100 seconds of the phase gone and 10 of silence, 20 seconds are left against 50, so
      // the phase limit is the nearer one.
      IdleWithin(*State.PhaseStart, PhaseLimit);
    } else {
      IdleWithin(start, SilenceLimit);
    }
  }
}

// Dropping DTR tells the modem to hang up. The wait is bounded, and the function returns even when
// carrier stays up.
void Disconnect() {
  ScreenSave(1);
  DrawBox(31, 10, 15, 1, 0x1F, 2);
  WriteAt(33, 11, 0x1E, "Disconnecting");
  PortDropDtr(State.ComPort);
  SecondsOfDay start = ClockSeconds();
  bool stuck = false;
  while (PortCarrier(State.ComPort)) {
    if (SecondsSince(start) > CarrierDropLimit) {
      stuck = true;
      break;
    }
    IdleWithin(start, CarrierDropLimit);
  }
  // Raised again in both cases, since CallOutPath goes on to send the modem commands after a
  // hang-up.
  PortRaiseDtr(State.ComPort);
  ScreenRestore(1);
  // Reported only after ScreenRestore, which would otherwise wipe the line off the screen.
  if (stuck) {
    WriteLine("Modem did not drop carrier within " + IntToText(static_cast<int>(CarrierDropLimit)) +
              " seconds.");
    LogLine("  CARRIER DID NOT DROP");
  }
}

void AwaitRemoteEnd() {
  BeginPhase();
  // Clears a leftover EndByte, which would end the loop before anything was received. Other bytes
  // are dropped until EndByte comes or a limit in ReceiveByte ends the run.
  State.RxChar = 0;
  while (State.RxChar != EndByte) ReceiveByte();
  EndSession(SessionEnd::RemoteEnded);
}

void AwaitClearToSend() {
  if (PortClearToSend(State.ComPort)) return;
  ScreenSave(1);
  DrawBox(21, 10, 38, 2, 0x4F, 2);
  WriteAt(27, 11, 0x4E, "Awaiting modem clear to send");
  WriteAt(23, 12, 0x4E, "[ESC] to ignore flow control warning");
  SecondsOfDay start = ClockSeconds();
  bool stuck = false;
  while (true) {
    if (machine::keyboard::KeyPressed()) State.LastKey = machine::keyboard::ReadKey();
    // Escape (27) leaves with stuck still false, so the caller goes on to send.
    if (PortClearToSend(State.ComPort) || State.LastKey == 27) break;
    if (SecondsSince(start) > SendWaitLimit) {
      stuck = true;
      break;
    }
    IdleWithin(start, SendWaitLimit);
  }
  ScreenRestore(1);
  if (stuck) EndSession(SessionEnd::NotClearToSend);
}

void SendText(std::string_view text) {
  AwaitClearToSend();
  for (char c : text)
    if (!PortSendCharCts(State.ComPort, static_cast<uint8_t>(c))) EndSession(SessionEnd::NotClearToSend);
}

void SendByte(uint8_t byte) {
  if (!PortSendChar(State.ComPort, byte)) EndSession(SessionEnd::NotClearToSend);
}

// The DOS format: 14:35:21 packs to 0x746A, with seconds halved to 10, so an odd second is lost.
// Seven bits of year reach from 1980 to 2107.
PackedDateTime PackDateTime(const UnpackedDateTime& t) {
  PackedDateTime p;
  p.Time = static_cast<uint16_t>((t.hour & 0x1F) << 11 | (t.minute & 0x3F) << 5 | ((t.second / 2) & 0x1F));
  p.Date = static_cast<uint16_t>(((t.year - 1980) & 0x7F) << 9 | (t.month & 0x0F) << 5 | (t.day & 0x1F));
  return p;
}

// Fields are not range-checked: a month of 0 or an hour of 31 comes through as it is.
UnpackedDateTime UnpackDateTime(PackedDateTime p) {
  UnpackedDateTime t;
  t.hour = p.Time >> 11 & 0x1F;
  t.minute = p.Time >> 5 & 0x3F;
  t.second = (p.Time & 0x1F) * 2;
  t.year = 1980 + (p.Date >> 9 & 0x7F);
  t.month = p.Date >> 5 & 0x0F;
  t.day = p.Date & 0x1F;
  return t;
}

PackedDateTime PackedNow() {
  machine::DateTime now = machine::Now();
  return PackDateTime({now.year, now.month, now.day, now.hour, now.minute, now.second});
}

void SendDateTime() {
  // The clock is read once, so time and date belong together. Both go low byte first, time before
  // date, as ReceiveDateTime expects.
  PackedDateTime p = PackedNow();
  SendByte(static_cast<uint8_t>(p.Time & 0xFF));
  SendByte(static_cast<uint8_t>(p.Time >> 8));
  SendByte(static_cast<uint8_t>(p.Date & 0xFF));
  SendByte(static_cast<uint8_t>(p.Date >> 8));
}

// Takes exactly four bytes. The result is only shown and logged; the clock is not set from it.
void ReceiveDateTime(std::string_view label) {
  uint8_t b[4];
  for (uint8_t& byte : b) {
    ReceiveByte();
    byte = State.RxChar;
  }
  UnpackedDateTime t = UnpackDateTime({static_cast<uint16_t>(b[0] | b[1] << 8), static_cast<uint16_t>(b[2] | b[3] << 8)});
  std::string date = ZeroPad(IntToText(t.month), 2) + "-" + ZeroPad(IntToText(t.day), 2) + "-" +
                     ZeroPad(IntToText(t.year % 100), 2);
  std::string time = ZeroPad(IntToText(t.hour), 2) + ":" + ZeroPad(IntToText(t.minute), 2) + ":" +
                     ZeroPad(IntToText(t.second), 2);
  WriteLine("Remote system date [" + date + "] and time [" + time + "]");
  LogLine("  " + std::string(label) + " DATE/TIME " + date + "  " + time);
}
