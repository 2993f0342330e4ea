// Real mailers of another kind (Debian's binkd and ifcico) calling the
// answering side: palvo /H hands them on with errorlevel 1 to a second copy
// of the same mailer, which must get the call as it was sent, from its first
// byte on. On the same answering side a PALVO caller still exchanges mail.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "two_nodes.h"

namespace {

// A packet's bytes, binary, different for each seed.
std::string PacketBytes(char seed, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((seed * 31 + i * 13 + (i >> 7)) & 0xFF));
  return s;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// One mailer of another kind: a caller node 1:100/1 and an answering node
// 1:100/2, each with its own directories below `dir`.
struct OtherMailer {
  const char* name;
  const char* program;
  const char* package;
  // Both nodes' configuration files below dir/caller and dir/answer: path, text.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& dir, int port)> configure;
  // The caller's command line, and the answering command for PALVO_OTHER_MAILER.
  std::function<std::vector<std::string>(const std::string& dir, int port)> call;
  std::function<std::string(const std::string& dir)> answer;
};

std::pair<std::string, std::string> BinkdConfig(const std::string& node_dir, int own, int other,
                                                const std::string& other_at) {
  return {node_dir + "/binkd.cfg",
                  "domain fidonet " + node_dir + "/outb 1\n"
                  "address 1:100/" + std::to_string(own) + "@fidonet\n"
                  "sysname \"node " + std::to_string(own) + "\"\n"
                  "sysop \"sysop\"\nlocation \"here\"\nnodeinfo 9600,TCP,BINKP\n"
                  "inbound " + node_dir + "/in\n"
                  "inbound-nonsecure " + node_dir + "/in-unsecure\n"
                  "temp-inbound " + node_dir + "/tmp\n"
                  "log " + node_dir + "/binkd.log\nloglevel 4\nconlog 0\n"
                  "node 1:100/" + std::to_string(other) + "@fidonet " + other_at + " SESAME\n"};
}

std::pair<std::string, std::string> IfcicoConfig(const std::string& node_dir, int own, int other) {
  return {node_dir + "/config",
                  "logfile " + node_dir + "/iflog\ndebugfile " + node_dir + "/ifdebug\n"
                  "address 1:100/" + std::to_string(own) + "@fidonet\n"
                  "inbound " + node_dir + "/in\nlistinbound " + node_dir + "/in\n"
                  "protinbound " + node_dir + "/in\noutbound " + node_dir + "/outb\n"
                  "nodelist " + node_dir + "/nodelist\ndatabase " + node_dir + "/ifdbm\n"
                  "sequencer " + node_dir + "/seq\n"
                  "password 1:100/" + std::to_string(other) + "@fidonet SESAME\n"
                  "name node" + std::to_string(own) + "\nlocation here\nsysop sysop\n"
                  "phone -Unpublished-\nspeed 9600\nflags CM,XA,IFC\n"};
}

const OtherMailer kBinkd{
    "binkd", "/usr/sbin/binkd", "binkd",
    [](const std::string& dir, int port) {
      return std::vector<std::pair<std::string, std::string>>{
          BinkdConfig(dir + "/caller", 1, 2, "127.0.0.1:" + std::to_string(port)),
          BinkdConfig(dir + "/answer", 2, 1, "-")};
    },
    [](const std::string& dir, int) {
      // Poll the node and end when the session is over.
      return std::vector<std::string>{"/usr/sbin/binkd", "-p", "-P", "1:100/2", dir + "/caller/binkd.cfg"};
    },
    [](const std::string& dir) { return "/usr/sbin/binkd -i " + dir + "/answer/binkd.cfg"; }};

const OtherMailer kIfcico{
    "ifcico", "/usr/lib/ifmail/ifcico", "ifcico",
    [](const std::string& dir, int) {
      return std::vector<std::pair<std::string, std::string>>{IfcicoConfig(dir + "/caller", 1, 2),
                                                              IfcicoConfig(dir + "/answer", 2, 1)};
    },
    [](const std::string& dir, int port) {
      return std::vector<std::string>{"/usr/lib/ifmail/ifcico", "-I", dir + "/caller/config", "-a",
                                      "127.0.0.1:" + std::to_string(port), "f2.n100.z1"};
    },
    [](const std::string& dir) { return "/usr/lib/ifmail/ifcico -I " + dir + "/answer/config -r 0"; }};

class OtherMailerCalls : public TwoNodes, public ::testing::WithParamInterface<const OtherMailer*> {};

TEST_P(OtherMailerCalls, AreHandedOnWholeAndAPalvoCallerStillGetsThrough) {
  const OtherMailer& m = *GetParam();
  if (!Executable(m.program))
    GTEST_SKIP() << m.program << " is missing: install the Debian package " << m.package
                 << " (make test does so when it can)";
  const std::string dir = root_ + "/" + m.name;
  for (const char* node : {"caller", "answer"})
    for (const char* sub : {"outb", "in", "in-unsecure", "tmp"})
      std::filesystem::create_directories(dir + "/" + node + "/" + sub);
  // A packet each way, attached in the Binkley-style outbound (net 100 is
  // 0064 in hexadecimal); "^" removes it once sent.
  const std::string to_answer = PacketBytes('a', 5000), to_caller = PacketBytes('b', 7000);
  Write(dir + "/caller/OUT2.PKT", to_answer);
  Write(dir + "/caller/outb/00640002.flo", "^" + dir + "/caller/OUT2.PKT\n");
  Write(dir + "/answer/OUT1.PKT", to_caller);
  Write(dir + "/answer/outb/00640001.flo", "^" + dir + "/answer/OUT1.PKT\n");
  // And PALVO mail both ways for the PALVO call that follows.
  Write(Caller("MAILOUT/G0001002.100"), PacketBytes('c', 1200));
  Write(Host("MAILOUT/G0007001.100"), PacketBytes('d', 900));

  StartHost(1, 2, "", {"PALVO_OTHER_MAILER=" + m.answer(dir)});
  for (const auto& [path, text] : m.configure(dir, port_)) Write(path, text);
  ProcessOptions o;
  o.cwd = root_;
  o.timeout = 90;
  ProcessResult other = RunProcess(m.call(dir, port_), o);
  EXPECT_EQ(other.exit_code, 0) << other.output;
  EXPECT_EQ(Read(dir + "/answer/in/OUT2.PKT"), to_answer) << host_->Output();
  EXPECT_EQ(Read(dir + "/caller/in/OUT1.PKT"), to_caller) << other.output;
  EXPECT_FALSE(Exists(dir + "/caller/OUT2.PKT"));  // sent, so removed by the caller
  EXPECT_FALSE(Exists(dir + "/answer/OUT1.PKT"));

  ProcessResult palvo = CallHost();
  EXPECT_EQ(palvo.exit_code, 2) << palvo.output;
  std::string host_out = WaitHost(120);
  EXPECT_EQ(HostErrorlevel(host_out, 1), 1) << host_out;
  EXPECT_EQ(HostErrorlevel(host_out, 2), 2) << host_out;
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), PacketBytes('c', 1200));
  EXPECT_EQ(Read(Caller("MAILIN/G0007001.100")), PacketBytes('d', 900));
}

INSTANTIATE_TEST_SUITE_P(RealMailers, OtherMailerCalls, ::testing::Values(&kBinkd, &kIfcico),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
