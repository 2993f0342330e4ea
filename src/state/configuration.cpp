/*
 * Reads PALVO.CNF into State in a fixed order of lines and judges the values in a separate step.
 * ReadConfiguration refuses no value: it returns what State cannot show afterwards, and
 * CheckConfiguration needs that result together with State.OwnAddress. Node lines are added after
 * the current State.NodeCount, so the count must be zero before a read.
 */
#include "state/configuration.h"

#include "console/text.h"
#include "state/activity_log.h"
#include "state/session_state.h"

bool IsNodeAddress(std::string_view a) {
  // The length test comes first and keeps the fixed positions in range; "12/3456" fails because
  // its slash is not at index 3.
  if (a.size() != 7 || a[3] != '/') return false;
  for (size_t i : {0, 1, 2, 4, 5, 6})
    if (a[i] < '0' || a[i] > '9') return false;
  return true;
}

namespace {

// Past the end of the file this gives an empty line, so a short file leaves the later settings
// empty instead of stopping the run.
std::string ReadValueLine() {
  std::string line;
  if (!State.WorkFile.Eof()) IoCheck(State.WorkFile.ReadLn(line), "ReadConfiguration");
  return line;
}

}  // namespace

void ParseNodeLine(const std::string& line, NodeEntry& entry) {
  entry.Address = line.substr(0, 7);
  // The length tests keep substr from throwing on a short line: the phone fills columns 10 to 23,
  // the password 27 to 46, counted from 0.
  entry.Phone = line.size() > 10 ? line.substr(10, 14) : "";
  entry.Password = line.size() > 27 ? line.substr(27, 20) : "";
}

ConfigurationRead ReadConfiguration() {
  ConfigurationRead read;
  IoCheckFile(State.WorkFile.Reset(HomeFile("PALVO.CNF")), "ReadConfiguration", HomeFile("PALVO.CNF"),
              machine::dos::Access::kRead);
  std::string line = ReadValueLine();
  read.port_value = TextToInt(line);
  // The cast wraps, so 257 would be stored as 1; the range check therefore uses read.port_value.
  State.ComPort = static_cast<uint8_t>(read.port_value);
  line = ReadValueLine();
  read.speed_value = TextToInt(line);
  State.BaudRate = static_cast<uint16_t>(read.speed_value);
  State.ModemInit = ReadValueLine();
  State.DialPrefix = ReadValueLine();
  State.MailDrive = ReadValueLine();
  State.OwnAddress = ReadValueLine();
  // At least one node line: the end of the file is tested after each line.
  int line_number = 6;
  do {
    line.clear();
    if (!State.WorkFile.Eof()) IoCheck(State.WorkFile.ReadLn(line), "ReadConfiguration");
    ++line_number;
    if (State.NodeCount == MaxNodes) {
      if (read.node_lines_refused_at == 0) read.node_lines_refused_at = line_number;
      continue;
    }
    State.NodeCount = static_cast<uint8_t>(State.NodeCount + 1);
    ParseNodeLine(line, State.NodeTable[State.NodeCount]);
  } while (!State.WorkFile.Eof());
  IoCheck(State.WorkFile.Close(), "ReadConfiguration");
  return read;
}

std::string CheckConfiguration(const ConfigurationRead& read) {
  if (read.port_value < 1 || read.port_value > 4)
    return "PALVO.CNF line 1: the serial port must be 1 to 4, not [" + IntToText(read.port_value) + "].";
  if (read.speed_value <= 0 || read.speed_value > 65535)
    return "PALVO.CNF line 2: the port speed must be 1 to 65535 bits per second, not [" +
           IntToText(read.speed_value) + "].";
  if (!IsNodeAddress(State.OwnAddress))
    return "PALVO.CNF line 6: the own address must have the form nnn/nnn, not [" + State.OwnAddress.str() +
           "].";
  if (read.node_lines_refused_at != 0)
    return "PALVO.CNF line " + IntToText(read.node_lines_refused_at) + ": more than " + IntToText(MaxNodes) +
           " node lines.";
  return "";
}
