// A stand-in for the transfer program in tests. It does no transfer:
//  - FAKE_HSLINK_RECORD (a Linux path): gets one line per argument, then the
//    line "PALVO_COM<n>=<value>" for the port of -p<n> ("unset" when absent),
//    then "line-open" when that value is fd:<N> and N is an open descriptor;
//  - the text "FAKE-HSLINK" is written to that descriptor, so the far end
//    sees that the connection itself was handed over;
//  - FAKE_HSLINK_LOG (a Linux path): its content is copied to the log named
//    by -lf<DOS path>. Without it no log is written;
//  - HSLINK_CLAIM_FD=<N>: "CLAIMED.ZIP\n" is appended to that descriptor and
//    the record gets "claim-written" when that worked and the descriptor is
//    a ".palvo-claim-" file in the hidden state directory ".palvo" of the
//    receive directory of -u<DOS path>.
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
  std::string receive_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-p", 0) == 0) port = arg.substr(2);
    if (arg.rfind("-lf", 0) == 0) log_path = arg.substr(3);
    if (arg.rfind("-u", 0) == 0) receive_dir = arg.substr(2);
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

  bool claimed = false;
  if (const char* claim = std::getenv("HSLINK_CLAIM_FD")) {
    static const char kName[] = "CLAIMED.ZIP\n";
    const int claim_fd = std::atoi(claim);
    claimed = write(claim_fd, kName, sizeof kName - 1) == static_cast<ssize_t>(sizeof kName - 1);
    char target[4096] = {};
    std::string link = "/proc/self/fd/" + std::to_string(claim_fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    std::string expected = machine::dos::Resolve(receive_dir).host + "/.palvo/.palvo-claim-";
    if (n <= 0 || std::string(target).rfind(expected, 0) != 0) claimed = false;
  }

  if (const char* record = std::getenv("FAKE_HSLINK_RECORD")) {
    std::ofstream out(record, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << com_name << "=" << (com ? com : "unset") << "\n";
    if (open) out << "line-open\n";
    if (claimed) out << "claim-written\n";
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
