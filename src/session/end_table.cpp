/*
 * Keeps what a run does at its end as a constant table and hands out rows of it. EndRow picks a
 * row by the number of its reason, the step runner in link.cpp walks the row's steps, and
 * FillEndText puts the caller's details and the row's limit into their texts. Nothing here changes
 * at run time or acts on the line. The plain indexing rests on the two compile-time checks below
 * the table, so a new reason needs its row at the same place as its enumerator.
 */
#include "session/end_table.h"

#include "console/text.h"
#include "serial/serial.h"
#include "session/control_bytes.h"
#include "session/limits.h"
#include "state/configuration.h"

namespace {

using K = EndStepKind;
using S = SessionEnd;

// The text is kept as a view and not copied, so it must outlive the table; string literals do.
constexpr EndStep Console(std::string_view text) { return {K::kConsole, text}; }
constexpr EndStep Log(std::string_view text) { return {K::kLog, text}; }
// The empty braces fill the text member, which stands before the byte.
constexpr EndStep SendByte(uint8_t byte) { return {K::kSendByte, {}, byte}; }

// A rejection of the remote: its texts, RejectByte and the reason, the wait.
constexpr SessionEndRow Rejection(SessionEnd why, std::string_view console, std::string_view log, uint8_t reason) {
  // These five steps fill a row up to MaxEndSteps. The texts come first, so they are shown and
  // logged even when a send fails and ends the session. The last step never returns, so the exit
  // code of this row is not used.
  return {why, {Console(console), Log(log), SendByte(RejectByte), SendByte(reason), {K::kAwaitRemoteEnd}}};
}

// In the order of SessionEnd.
constexpr SessionEndRow kRows[] = {
    {S::CarrierLost, {Console("Carrier lost.  Session ended."), Log("CARRIER LOST"), {K::kHangUpIfCarrier}}},
    {S::Silence,
     {Console("No response from remote for {limit} seconds.  Session ended."), Log("REMOTE SILENT [TIMEOUT]"),
      {K::kHangUpIfCarrier}},
     0,
     SilenceLimit},
    {S::PhaseTooLong,
     {Console("Handshake not completed by remote within {limit} seconds.  Session ended."),
      Log("HANDSHAKE TIMEOUT"), {K::kHangUpIfCarrier}},
     0,
     PhaseLimit},
    {S::NotClearToSend,
     {Console("Modem not clear to send for {limit} seconds.  Session ended."), Log("MODEM NOT CLEAR TO SEND"),
      {K::kHangUpIfCarrier}},
     0,
     SendWaitLimit},
    {S::RemoteEnded, {Console("Session successfully terminated by remote."), {K::kHangUp}}},

    {S::HomeDirTooLong, {Console("KVPATH is longer than 255 characters.")}, ExitBadMachineSetting},
    {S::BadMachineSetting, {Console("{0}")}, ExitBadMachineSetting},
    {S::NoTransferProgram, {Console("Unable to locate HSLINK.EXE in PATH")}},
    {S::BadConfiguration, {Console("{0}")}, ExitBadConfiguration},
    {S::NoArgument, {Console("PALVO /H for host mode"), Console("PALVO xxx/yyy for callout mode")}},

    {S::ModemNotInitialized, {Console("Modem failed to initialize properly.")}},
    {S::NodeBusy, {Console("Another session with [{0}] is in progress."), Log("NODE BUSY [{0}]")}},
    {S::NodeMarkFailed,
     {Console("Busy mark for [{0}] cannot be made.  Not calling."), Log("NODE MARK FAILED [{0}]")}},
    {S::NodeNotFound, {Console(""), Console("Host node [{0}] not found in config file.")}},

    // The space stops the modem's dialling.
    {S::UserAbortedDial,
     {{K::kSendRaw, {}, ' '}, Console("Program aborted by user."), Log("USER ABORTED DIAL"), {K::kHangUp}}},
    {S::Unreachable, {Console("Unable to make connection to system."), Log("{0} UNREACHABLE {1}")}},
    {S::HostDroppedCarrier, {Console("Host has dropped carrier on us.")}},
    {S::HostNotPalvo,
     {Console("WHOOPS!  Host system is not running PALVO!"), Log("HOST NOT USING PALVO"), {K::kHangUp},
      Console("Session terminated.")}},
    // Logged as soon as the reject byte is in, before its reason is read.
    {S::HostRejectedId, {Log("HOST REJECTED ID"), {K::kPause}, Console("{0}"), SendByte(EndByte),
                         {K::kHangUp}}},

    {S::KalevroCaller,
     {Console(""), Console("Caller identified as KALEVRO compatible.  Exit Errorlevel 1."),
      Log("INCOMING KALEVRO CALL")},
     1},
    {S::HumanCaller, {Console("Remote has dropped carrier."), {K::kNotice, "{0}"}, Log("HUMAN CALLER")}},
    {S::PossibleKalevro,
     {Console("No response, possible KALEVRO call.  Exit Errorlevel 1."), Log("POSSIBLE KALEVRO CALL")}, 1},
    {S::RemoteRejectedOurId,
     {Log("REMOTE REJECTS OUR ID"), Console("{0}"), Log("{1}"), SendByte(EndByte), {K::kHangUp}}},
    Rejection(S::HostNotCalled, "Host net/node address rejected by this end.", "HOST ID REJECTED BY THIS END",
              ReasonNotConfigured),
    Rejection(S::HostVersionRejected, "Host software version rejected by this end.",
              "HOST PALVO VERSION REJECTED BY THIS END", ReasonVersion),
    Rejection(S::CallerVersionRejected, "Version of PALVO used by remote is not acceptable.",
              "REMOTE PALVO VERSION REJECTED", ReasonVersion),
    Rejection(S::CallerNotConfigured, "Remote system not found in config file.",
              "REMOTE NOT CONFIGURED FOR THIS HOST", ReasonNotConfigured),
    Rejection(S::CallerPasswordRejected, "Password sent by remote is not acceptable.", "INVALID PASSWORD",
              ReasonPassword),

    {S::NothingToDo,
     {Console("Both ends have no mail to deliver.  Disconnecting."), {K::kHangUp}, Log("DISCONNECT [NOTHING TO DO]"),
      {K::kPause}}},
    {S::TransferEnded, {{K::kHangUp}, Log("  DISCONNECT"), {K::kPause}}},
};
// The count comes from TransferEnded, so that enumerator must stay the last one; a reason added
// behind it would not be counted.
static_assert(std::size(kRows) == SessionEndCount, "one row for each way a run ends");

// The size alone would let two swapped rows pass, so each row's reason is compared with its index:
// CarrierLost must be row 0, Silence row 1.
constexpr bool RowsInOrder() {
  for (int i = 0; i < SessionEndCount; ++i)
    if (kRows[i].why != static_cast<SessionEnd>(i)) return false;
  return true;
}
static_assert(RowsInOrder(), "the rows stand in the order of SessionEnd");

}  // namespace

// The index is not range-checked; the checks above cover the named reasons. The reference points
// into constant data and stays valid for the whole run.
const SessionEndRow& EndRow(SessionEnd why) { return kRows[static_cast<int>(why)]; }

// Goes through the text once from left to right. A detail is appended as it is and not scanned
// again, so braces inside it stay plain characters.
std::string FillEndText(std::string_view text, const SessionEndRow& row,
                        std::initializer_list<std::string_view> details) {
  constexpr std::string_view kLimit = "{limit}";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Near the end substr gives a shorter piece, which cannot match. A limit of 60.0 is written as
    // "60".
    if (text.substr(i, kLimit.size()) == kLimit) {
      out += IntToText(static_cast<int>(row.limit));
      i += kLimit.size();
    } else if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      // A digit without a matching detail comes out as nothing: "NODE BUSY [{0}]" gives "NODE BUSY
      // [101/202]" with that address and "NODE BUSY []" with no details.
      const size_t n = static_cast<size_t>(text[i + 1] - '0');
      if (n < details.size()) out += details.begin()[n];
      i += 3;
    } else {
      // A brace that opens no known placeholder is copied like other characters.
      out += text[i++];
    }
  }
  return out;
}

// Returns the text with its placeholders unfilled. The result is empty for a row without a console
// step, such as TransferEnded, and also for NodeNotFound, whose first console step is a blank
// line.
std::string_view EndConsoleText(SessionEnd why) {
  for (const EndStep& step : EndRow(why).steps)
    if (step.kind == EndStepKind::kConsole) return step.text;
  return {};
}
