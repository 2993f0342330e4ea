// The end table against the DOS program's texts and exit codes: each reason
// as a row of what it shows, logs, and does to the line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "session/control_bytes.h"
#include "session/end_table.h"

namespace {

// Replays rows of the end table without a line, a screen or a log. Render looks up the row of one
// SessionEnd, fills each step's text through Fill and sorts the steps into console lines, log
// lines, a way of hanging up and an exit code, which the large case table then compares. Render
// ignores the kinds of step that send bytes, wait or pause, so two tests read the rows directly
// for those. The last tests call the text functions by themselves. Nothing is shared between tests
// but the table, which they only read.
enum class HangUp { kNo, kAlways, kIfCarrier };

// The defaults stand for a row that has no such step: without a hang-up step, hang_up stays kNo
// and the line is left up.
struct Rendered {
  std::vector<std::string> console;
  std::vector<std::string> log;
  HangUp hang_up = HangUp::kNo;
  int exit_code = 0;
};

// The details as a list that outlives the cases' table (an initializer list
// kept in a struct would not); no reason has more than two.
std::string Fill(std::string_view text, const SessionEndRow& row, const std::vector<std::string_view>& d) {
  // The number of details is known only at run time while a braced list has a fixed length, so
  // each count gets its own call. A third detail would be dropped by the default branch.
  switch (d.size()) {
    case 0: return FillEndText(text, row, {});
    case 1: return FillEndText(text, row, {d[0]});
    default: return FillEndText(text, row, {d[0], d[1]});
  }
}

// Details count by position: the first fills {0}, the second {1}. NodeBusy with "100/200" thus
// gives "NODE BUSY [100/200]" in the log.
Rendered Render(SessionEnd why, const std::vector<std::string_view>& details) {
  const SessionEndRow& row = EndRow(why);
  Rendered r;
  r.exit_code = row.exit_code;
  for (const EndStep& step : row.steps) {
    const std::string text = Fill(step.text, row, details);
    // An empty console text is kept because it stands for a blank line: NodeNotFound and
    // KalevroCaller both expect "" ahead of their message.
    if (step.kind == EndStepKind::kConsole) r.console.push_back(text);
    // An empty log text counts as no entry at all, which lets a row hold an optional log line that
    // vanishes when its detail is empty.
    if (step.kind == EndStepKind::kLog && !text.empty()) r.log.push_back(text);
    if (step.kind == EndStepKind::kHangUp) r.hang_up = HangUp::kAlways;
    // Kept apart from kAlways, so a row that hangs up only while the carrier is still there cannot
    // pass for one that always does.
    if (step.kind == EndStepKind::kHangUpIfCarrier) r.hang_up = HangUp::kIfCarrier;
  }
  return r;
}

// The details are views, so they must point at text that outlives the table; the string literals
// used here do.
struct Case {
  SessionEnd why;
  std::vector<std::string_view> details;
  std::vector<std::string> console;
  std::vector<std::string> log;
  HangUp hang_up;
  int exit_code;
};

// A detail given to a case need not show up in its result: HumanCaller gets "notice", yet neither
// its console nor its log line may contain it.
TEST(EndTable, EachReasonShowsLogsAndEndsAsTheDosProgram) {
  using S = SessionEnd;
  const std::vector<Case> cases = {
      {S::CarrierLost, {}, {"Carrier lost.  Session ended."}, {"CARRIER LOST"}, HangUp::kIfCarrier, 0},
      {S::Silence, {}, {"No response from remote for 60 seconds.  Session ended."}, {"REMOTE SILENT [TIMEOUT]"},
       HangUp::kIfCarrier, 0},
      {S::PhaseTooLong, {}, {"Handshake not completed by remote within 120 seconds.  Session ended."},
       {"HANDSHAKE TIMEOUT"}, HangUp::kIfCarrier, 0},
      {S::NotClearToSend, {}, {"Modem not clear to send for 30 seconds.  Session ended."},
       {"MODEM NOT CLEAR TO SEND"}, HangUp::kIfCarrier, 0},
      {S::RemoteEnded, {}, {"Session successfully terminated by remote."}, {}, HangUp::kAlways, 0},
      {S::HomeDirTooLong, {}, {"KVPATH is longer than 255 characters."}, {}, HangUp::kNo, 11},
      {S::BadMachineSetting, {"why"}, {"why"}, {}, HangUp::kNo, 11},
      {S::NoTransferProgram, {}, {"Unable to locate HSLINK.EXE in PATH"}, {}, HangUp::kNo, 0},
      {S::BadConfiguration, {"why"}, {"why"}, {}, HangUp::kNo, 10},
      {S::NoArgument, {}, {"PALVO /H for host mode", "PALVO xxx/yyy for callout mode"}, {}, HangUp::kNo, 0},
      {S::ModemNotInitialized, {}, {"Modem failed to initialize properly."}, {}, HangUp::kNo, 0},
      {S::NodeBusy, {"100/200"}, {"Another session with [100/200] is in progress."}, {"NODE BUSY [100/200]"},
       HangUp::kNo, 0},
      {S::NodeMarkFailed, {"100/200"}, {"Busy mark for [100/200] cannot be made.  Not calling."},
       {"NODE MARK FAILED [100/200]"}, HangUp::kNo, 0},
      {S::NodeNotFound, {"100/200"}, {"", "Host node [100/200] not found in config file."}, {}, HangUp::kNo, 0},
      {S::UserAbortedDial, {}, {"Program aborted by user."}, {"USER ABORTED DIAL"}, HangUp::kAlways, 0},
      {S::Unreachable, {"100/200", "[B=001 T=004]"}, {"Unable to make connection to system."},
       {"100/200 UNREACHABLE [B=001 T=004]"}, HangUp::kNo, 0},
      {S::HostDroppedCarrier, {}, {"Host has dropped carrier on us."}, {}, HangUp::kNo, 0},
      {S::HostNotPalvo, {}, {"WHOOPS!  Host system is not running PALVO!", "Session terminated."},
       {"HOST NOT USING PALVO"}, HangUp::kAlways, 0},
      {S::HostRejectedId, {"rejected"}, {"rejected"}, {"HOST REJECTED ID"}, HangUp::kAlways, 0},
      {S::KalevroCaller, {}, {"", "Caller identified as KALEVRO compatible.  Exit Errorlevel 1."},
       {"INCOMING KALEVRO CALL"}, HangUp::kNo, 1},
      {S::HumanCaller, {"notice"}, {"Remote has dropped carrier."}, {"HUMAN CALLER"}, HangUp::kNo, 0},
      {S::PossibleKalevro, {}, {"No response, possible KALEVRO call.  Exit Errorlevel 1."},
       {"POSSIBLE KALEVRO CALL"}, HangUp::kNo, 1},
      {S::RemoteRejectedOurId, {"rejected", "FURTHER"}, {"rejected"}, {"REMOTE REJECTS OUR ID", "FURTHER"},
       HangUp::kAlways, 0},
      // A rejection hangs up and exits as RemoteEnded, after the remote's end byte.
      {S::HostNotCalled, {}, {"Host net/node address rejected by this end."}, {"HOST ID REJECTED BY THIS END"},
       HangUp::kNo, 0},
      {S::HostVersionRejected, {}, {"Host software version rejected by this end."},
       {"HOST PALVO VERSION REJECTED BY THIS END"}, HangUp::kNo, 0},
      {S::CallerVersionRejected, {}, {"Version of PALVO used by remote is not acceptable."},
       {"REMOTE PALVO VERSION REJECTED"}, HangUp::kNo, 0},
      {S::CallerNotConfigured, {}, {"Remote system not found in config file."},
       {"REMOTE NOT CONFIGURED FOR THIS HOST"}, HangUp::kNo, 0},
      {S::CallerPasswordRejected, {}, {"Password sent by remote is not acceptable."}, {"INVALID PASSWORD"},
       HangUp::kNo, 0},
      // The filing after these two gives the exit code.
      {S::NothingToDo, {}, {"Both ends have no mail to deliver.  Disconnecting."}, {"DISCONNECT [NOTHING TO DO]"},
       HangUp::kAlways, 0},
      {S::TransferEnded, {}, {}, {"  DISCONNECT"}, HangUp::kAlways, 0},
  };
  // Only the number of cases is compared, so a new reason needs its own entry here. ASSERT stops
  // the test before the loop if the count is off.
  ASSERT_EQ(static_cast<int>(cases.size()), SessionEndCount) << "every reason has its case";
  for (const Case& c : cases) {
    // Names the reason by its enum value in a failure message, since the four checks below do not
    // say which case they belong to.
    SCOPED_TRACE(static_cast<int>(c.why));
    const Rendered r = Render(c.why, c.details);
    EXPECT_EQ(r.console, c.console);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(r.hang_up, c.hang_up);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(EndTable, TheFurtherLogLineOfARejectionIsLeftOutWhenThereIsNone) {
  // Same reason as in the large table, but with an empty second detail: the log shrinks from two
  // lines to one.
  EXPECT_EQ(Render(SessionEnd::RemoteRejectedOurId, {"rejected", ""}).log,
            std::vector<std::string>{"REMOTE REJECTS OUR ID"});
}

TEST(EndTable, ARejectionSendsItsReasonThenWaitsForTheRemotesEnd) {
  // Which end rejects does not change the byte: a bad version sends ReasonVersion and an unknown
  // address ReasonNotConfigured on the host's side and the caller's alike.
  const std::pair<SessionEnd, uint8_t> rejections[] = {
      {SessionEnd::HostNotCalled, ReasonNotConfigured},   {SessionEnd::HostVersionRejected, ReasonVersion},
      {SessionEnd::CallerVersionRejected, ReasonVersion}, {SessionEnd::CallerNotConfigured, ReasonNotConfigured},
      {SessionEnd::CallerPasswordRejected, ReasonPassword},
  };
  for (const auto& [why, reason] : rejections) {
    std::vector<std::pair<EndStepKind, uint8_t>> after_texts;
    // Everything except the texts is collected, so a stray hang-up or a further byte in a
    // rejection row would make the comparison fail.
    for (const EndStep& step : EndRow(why).steps)
      if (step.kind != EndStepKind::kConsole && step.kind != EndStepKind::kLog)
        after_texts.push_back({step.kind, step.byte});
    // The order matters as much as the content: the reject byte, then the reason, then the wait,
    // whose own byte stays 0.
    const std::vector<std::pair<EndStepKind, uint8_t>> expected = {
        {EndStepKind::kSendByte, RejectByte}, {EndStepKind::kSendByte, reason}, {EndStepKind::kAwaitRemoteEnd, 0}};
    EXPECT_EQ(after_texts, expected) << static_cast<int>(why);
  }
}

TEST(EndTable, TheRowsThatTheFilingEndsStopAtTheirPause) {
  for (SessionEnd why : {SessionEnd::NothingToDo, SessionEnd::TransferEnded}) {
    const SessionEndRow& row = EndRow(why);
    // Walks back over unused kNone slots to the last real step. Stopping at 0 keeps the index
    // valid even for an empty row, which then fails the check below.
    int last = MaxEndSteps - 1;
    while (last > 0 && row.steps[last].kind == EndStepKind::kNone) --last;
    EXPECT_EQ(row.steps[last].kind, EndStepKind::kPause) << static_cast<int>(why);
  }
}

TEST(EndTable, DetailsAreFilledInAsTheyCome) {
  // Silence is used because its row has a limit of 60 for {limit} to show.
  const SessionEndRow& row = EndRow(SessionEnd::Silence);
  EXPECT_EQ(FillEndText("[{0}] {1} {limit}s", row, {"a", "b"}), "[a] b 60s");
  EXPECT_EQ(FillEndText("[{0}][{1}]", row, {"a"}), "[a][]") << "a missing detail is empty";
  // Filling is a single pass. If the inserted detail were read again, {1} would turn empty and
  // {limit} into 60, giving "[60]" instead of the braces as they came.
  EXPECT_EQ(FillEndText("[{0}]", row, {"{1}{limit}"}), "[{1}{limit}]") << "a detail is not read again";
  EXPECT_EQ(FillEndText("{x} {", row, {}), "{x} {");
}

TEST(EndTable, TheDropBeforeTheLineSettlesSaysWhatTheEndSays) {
  // Must match the console text of the HostDroppedCarrier case above, so that both ways of
  // reporting the drop use the same words.
  EXPECT_EQ(EndConsoleText(SessionEnd::HostDroppedCarrier), "Host has dropped carrier on us.");
}

}  // namespace
