// A stand-in for the transfer program in tests. It does no transfer:
//  - FAKE_HSLINK_RECORD (a Linux path): gets one line per argument, then the
//    line "PALVO_COM<n>=<value>" for the port of -p<n> ("unset" when absent),
//    then "line-open" when that value is fd:<N> and N is an open descriptor;
//  - the text "FAKE-HSLINK" is written to that descriptor, so the far end
//    sees that the connection itself was handed over;
//  - FAKE_HSLINK_LOG (a Linux path): its content is copied to the log named
//    by -lf<DOS path>. Without it no log is written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "machine/dos/dos.h"

int main(int argc, char** argv) {
  std::string port = "1";
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-p", 0) == 0) port = arg.substr(2);
    if (arg.rfind("-lf", 0) == 0) log_path = arg.substr(3);
  }
  std::string com_name = "PALVO_COM" + port;
  const char* com = std::getenv(com_name.c_str());
  int fd = -1;
  if (com && std::string(com).rfind("fd:", 0) == 0) fd = std::atoi(com + 3);
  bool open = fd >= 0 && fcntl(fd, F_GETFD) != -1;
  if (open) {
    static const char kHello[] = "FAKE-HSLINK";
    if (write(fd, kHello, sizeof kHello - 1) < 0) open = false;
  }

  if (const char* record = std::getenv("FAKE_HSLINK_RECORD")) {
    std::ofstream out(record, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << com_name << "=" << (com ? com : "unset") << "\n";
    if (open) out << "line-open\n";
  }

  const char* log_source = std::getenv("FAKE_HSLINK_LOG");
  if (log_source && !log_path.empty()) {
    machine::dos::Resolved where = machine::dos::Resolve(log_path);
    if (where.error != machine::dos::kOk) return 3;
    std::ifstream in(log_source, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream out(where.host, std::ios::binary);
    out << text.str();
  }
  return 0;
}
