// The files PALVO writes for one run of a DOS program under DOSBox: DOSBox's
// configuration, the batch file that runs the program and learns its
// errorlevel, and the commands for DOSBox's modem. Texts only, no I/O.
#pragma once

#include <string>
#include <vector>

namespace machine::dosbox {

// A drive DOSBox mounts: a letter and the Linux directory behind it.
struct Mount {
  char letter;
  std::string host;
};

struct RunSetup {
  std::vector<Mount> mounts;  // the drives the program sees, and the run's own
  char own = 'X';             // the drive of the run's directory (RUN.BAT, RC.TXT, the modem's commands)
  int com = 1;                // the COM port the program uses (1-4)
  int relay_port = 0;         // where the modem dials the relay on 127.0.0.1
  std::string program;        // the program's DOS path, e.g. C:\HSLINK.EXE
  std::string tail;           // its command tail
};

// Names of the run's files on its own drive.
inline constexpr char kBatchName[] = "RUN.BAT";
inline constexpr char kErrorlevelName[] = "RC.TXT";
inline constexpr char kModemSetupName[] = "MODEM.TXT";
inline constexpr char kModemDialName[] = "DIAL.TXT";

// The longest command tail DOS hands a program (its PSP holds 127 bytes with the CR).
inline constexpr size_t kMaxTail = 126;

// Why DOSBox cannot be given `host` as a drive (a character its
// configuration cannot carry: a quote, a "%", a control character), empty
// when it can.
std::string MountProblem(const std::string& host);

// DOSBox's configuration: no window, no sound, no devices beyond the
// program's COM port (a modem with no listening port of its own) and a
// second, dummy one the batch file waits on; the drives, then the batch file.
std::string DosboxConfig(const RunSetup& setup);
// The batch file, CR LF lines: sets the modem up (echo and result codes off,
// telnet mode), reads away its echo, dials the relay, runs the program, and
// writes its errorlevel into RC.TXT; then it lets the modem pass on what the
// program sent last, and ends DOSBox.
std::string RunBatch(const RunSetup& setup);
// The modem's commands, each ended by a CR alone (a LF would reach the line
// once the call is up).
std::string ModemSetup();
std::string ModemDial(int relay_port);

}  // namespace machine::dosbox
