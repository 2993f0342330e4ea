// How a run of PALVO ends, one row per reason: the steps in their order (what
// the console shows, what the log keeps, a byte to the remote, the hang-up)
// and the exit code. The texts are the DOS program's own. EndSession (link.h)
// carries a row out; every end in session/ and driver/ goes through it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

enum class SessionEnd {
  // The line fails under the session: the carrier is lost, the remote goes
  // silent, a phase of the handshake lasts too long, the modem will not take data.
  CarrierLost,
  Silence,
  PhaseTooLong,
  NotClearToSend,
  // The remote sent its end byte.
  RemoteEnded,
  // Start-up.
  HomeDirTooLong,
  BadMachineSetting,  // detail: the reason
  NoTransferProgram,
  BadConfiguration,  // detail: the reason
  NoArgument,
  // The call-out path.
  ModemNotInitialized,
  NodeBusy,        // detail: the node's address
  NodeMarkFailed,  // detail: the node's address
  NodeNotFound,    // detail: the address asked for
  // Calling.
  UserAbortedDial,
  Unreachable,  // details: the node's address, the counts
  HostDroppedCarrier,
  HostNotPalvo,
  HostRejectedId,  // after the pause, detail: the rejection's text
  // Answering.
  KalevroCaller,
  HumanCaller,  // detail: a notice, or empty
  PossibleKalevro,
  RemoteRejectedOurId,  // details: the rejection's text and its further log line, or empty
  // This side rejects the remote: RejectByte and the reason go out, then the
  // wait for the remote's end byte, which ends the run as RemoteEnded.
  HostNotCalled,  // the host's address is not the one dialled
  HostVersionRejected,
  CallerVersionRejected,
  CallerNotConfigured,
  CallerPasswordRejected,
  // After both ID packets: the hang-up with nothing to transfer, or after the
  // transfer. The filing that follows ends the run (mail/filing: exit 0, or
  // 2 when mail was filed), so these rows end in a pause.
  NothingToDo,
  TransferEnded,
};
constexpr int SessionEndCount = static_cast<int>(SessionEnd::TransferEnded) + 1;

enum class EndStepKind : uint8_t {
  kNone,             // the rest of the row is empty
  kConsole,          // a console line
  kLog,              // an activity log line; one that comes out empty is left out
  kNotice,           // a notice on standard error; one that comes out empty is left out
  kSendRaw,          // `byte` to the modem as it is, a failed send ignored
  kSendByte,         // `byte` to the remote; a dead transmitter ends the session
  kHangUp,           // Disconnect
  kHangUpIfCarrier,  // Disconnect where carrier is still up
  kPause,            // StartSessionEnd stops here; EndSession goes on from here
  kAwaitRemoteEnd,   // the wait for the remote's end byte, which ends the run (never returns)
};

// A step's text may hold {0} and {1}, the details the caller gives, and
// {limit}, the row's time limit in whole seconds.
struct EndStep {
  EndStepKind kind = EndStepKind::kNone;
  std::string_view text = {};
  uint8_t byte = 0;
};

constexpr int MaxEndSteps = 5;

struct SessionEndRow {
  SessionEnd why;
  EndStep steps[MaxEndSteps];
  uint8_t exit_code = 0;
  double limit = 0;  // seconds, for {limit}
};

const SessionEndRow& EndRow(SessionEnd why);
// A step's text with its placeholders filled.
std::string FillEndText(std::string_view text, const SessionEndRow& row,
                        std::initializer_list<std::string_view> details);
// The console text of a row's first console step: for a path that says the
// same before it goes on (a host that drops carrier before the line settled).
std::string_view EndConsoleText(SessionEnd why);
