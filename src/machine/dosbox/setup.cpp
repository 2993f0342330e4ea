#include "machine/dosbox/setup.h"

namespace machine::dosbox {

namespace {

// The highest errorlevel a DOS program can end with.
constexpr int kMaxErrorlevel = 255;

// The port the batch file reads from to let time pass inside DOSBox: a
// dummy one never receives, so each read waits out DOSBox's own one-second
// time-out.
int WaitPort(int com) { return com == 1 ? 2 : 1; }

std::string Com(int n) { return "COM" + std::to_string(n); }

std::string OwnFile(const RunSetup& setup, const char* name) { return std::string(1, setup.own) + ":\\" + name; }

}  // namespace

std::string MountProblem(const std::string& host) {
  for (unsigned char c : host) {
    if (c == '"') return "a quote";
    if (c == '%') return "a \"%\"";
    if (c < ' ' || c == 0x7F) return "a control character";
  }
  return {};
}

std::string DosboxConfig(const RunSetup& setup) {
  std::string c;
  c += "# Written by PALVO for one run of a DOS transfer program; removed after it.\n";
  c += "[sdl]\nfullscreen=false\noutput=surface\nautolock=false\nwaitonerror=false\n";
  c += "[dosbox]\nmachine=svga_s3\nmemsize=16\n";
  // Nothing is drawn for anyone: draw seldom.
  c += "[render]\nframeskip=10\n";
  c += "[cpu]\ncore=normal\ncputype=auto\ncycles=fixed 10000\n";
  c += "[mixer]\nnosound=true\n";
  c += "[midi]\nmpu401=none\nmididevice=none\n";
  c += "[sblaster]\nsbtype=none\n";
  c += "[gus]\ngus=false\n";
  c += "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n";
  c += "[joystick]\njoysticktype=none\n";
  c += "[serial]\n";
  for (int n = 1; n <= 4; ++n) {
    c += "serial" + std::to_string(n) + "=";
    // listenport:0: the modem answers no calls of its own, it only dials.
    if (n == setup.com)
      c += "modem listenport:0";
    else if (n == WaitPort(setup.com))
      c += "dummy";
    else
      c += "disabled";
    c += "\n";
  }
  c += "[dos]\nxms=true\nems=true\numb=true\nkeyboardlayout=none\n";
  c += "[ipx]\nipx=false\n";
  c += "[autoexec]\n@ECHO OFF\n";
  for (const Mount& m : setup.mounts) c += "MOUNT " + std::string(1, m.letter) + " \"" + m.host + "\" >NUL\n";
  c += OwnFile(setup, kBatchName) + "\n";
  return c;
}

std::string RunBatch(const RunSetup& setup) {
  const std::string com = Com(setup.com);
  const std::string wait = Com(WaitPort(setup.com));
  std::vector<std::string> lines = {
      "@ECHO OFF",
      "COPY " + OwnFile(setup, kModemSetupName) + " " + com + " >NUL",
      // The modem echoed its first command before echo went off.
      "COPY " + com + " NUL >NUL",
      "COPY " + OwnFile(setup, kModemDialName) + " " + com + " >NUL",
      "C:",
      "CD \\",
      setup.program + (setup.tail.empty() ? "" : " " + setup.tail),
      // IF ERRORLEVEL n is true for n and above: from low to high, the last
      // SET that runs names the errorlevel.
      "SET RC=0",
  };
  for (int n = 1; n <= kMaxErrorlevel; ++n)
    lines.push_back("IF ERRORLEVEL " + std::to_string(n) + " SET RC=" + std::to_string(n));
  lines.push_back("ECHO %RC%>" + OwnFile(setup, kErrorlevelName));
  // The modem passes bytes on once a millisecond of DOSBox's time: a second
  // of it before DOSBox ends, so that the program's last bytes are not lost.
  lines.push_back("COPY " + wait + " NUL >NUL");
  lines.push_back("EXIT");
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string ModemSetup() {
  // The first command is echoed as it is typed; the batch file reads the
  // echo away. Result codes off, so nothing more reaches the program.
  return "ATE0Q1\rATNET1\r";
}

std::string ModemDial(int relay_port) { return "ATDT127.0.0.1:" + std::to_string(relay_port) + "\r"; }

}  // namespace machine::dosbox
