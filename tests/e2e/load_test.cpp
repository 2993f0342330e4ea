// Eight callers at once against one host with eight lines on one mail drive.
#include <filesystem>
#include <map>
#include <thread>

#include "two_nodes.h"

namespace fs = std::filesystem;

namespace {

class Load : public TwoNodes {
 protected:
  static constexpr int kCallers = 8;
  std::string CallerRoot(int i) const { return root_ + "/caller" + std::to_string(i) + "/"; }
  static std::string Address(int i) { return "100/0" + std::to_string(10 + i); }
  // A node line by its columns: address 1-7, phone 11-24, password from 28.
  static std::string NodeLine(const std::string& address, std::string phone, const std::string& password) {
    phone.resize(14, ' ');
    return address + "   " + phone + "   " + password + "\r\n";
  }
};

TEST_F(Load, EveryPacketFiledExactlyOnce) {
  // The host knows all eight; each caller has two packets whose names
  // collide with every other caller's in MAILIN.
  std::string host_cnf = "1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/002\r\n";
  std::map<std::string, int> expected;  // packet contents -> count
  for (int i = 1; i <= kCallers; ++i) {
    host_cnf += NodeLine(Address(i), "555-00" + std::to_string(10 + i), "LOAD" + std::to_string(i));
    for (const char* dir : {"MAILOUT/FILEOUT", "MAILWORK", "MAILIN/FILEIN", "MAILER"})
      fs::create_directories(CallerRoot(i) + dir);
    Write(CallerRoot(i) + "MAILER/PALVO.CNF", "1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n" + Address(i) + "\r\n" +
                                                   NodeLine("100/002", "555-0002", "LOAD" + std::to_string(i)));
    std::string a = "packet A of caller " + std::to_string(i) + std::string(1000 + 100 * i, '.');
    std::string b = "packet B of caller " + std::to_string(i) + std::string(5000, '#');
    Write(CallerRoot(i) + "MAILOUT/G0001002.100", a);
    Write(CallerRoot(i) + "MAILOUT/G0002002.100", b);
    ++expected[a];
    ++expected[b];
  }
  Write(Host("MAILER/PALVO.CNF"), host_cnf);
  Write(Host("MAILIN/G0003002.100"), "already there");  // one collision with a file that was there before
  ++expected["already there"];

  StartHost(kCallers, kCallers);
  std::vector<ProcessResult> results(kCallers + 1);
  std::vector<std::thread> threads;
  for (int i = 1; i <= kCallers; ++i) {
    threads.emplace_back([&, i] {
      ProcessOptions o;
      o.env = {"PALVO_DRIVE_C=" + CallerRoot(i), "KVPATH=C:\\MAILER", "PALVO_PHONEBOOK=" + root_ + "/phonebook",
               "PATH=" + bin_ + ":/usr/bin:/bin"};
      o.unset = {"PALVO_COM1", "PALVO_COM2"};
      o.cwd = root_;
      o.timeout = 120;
      results[i] = RunProcess({bin_ + "/palvo", "100/002"}, o);
    });
  }
  for (auto& t : threads) t.join();
  std::string host_out = WaitHost(120);

  for (int i = 1; i <= kCallers; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << results[i].output;
    EXPECT_TRUE(List(CallerRoot(i) + "MAILIN").empty());
    // Both packets confirmed sent and retired.
    EXPECT_EQ(List(CallerRoot(i) + "MAILOUT"), (std::vector<std::string>{"G1001002.100", "G1002002.100"})) << i;
    EXPECT_TRUE(Contains(LogEntries(CallerRoot(i) + "MAILER/PALVO.LOG"), "END SESSION")) << i;
    EXPECT_EQ(HostErrorlevel(host_out, i), 2) << host_out;
  }
  std::map<std::string, int> filed;
  for (const std::string& name : List(Host("MAILIN"))) {
    EXPECT_EQ(name.substr(0, 2), "G0");
    EXPECT_EQ(name.substr(5), "002.100");
    ++filed[Read(Host("MAILIN/" + name))];
  }
  EXPECT_EQ(filed, expected);
  EXPECT_TRUE(List(Host("MAILWORK")).empty());
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  EXPECT_EQ(std::count(hlog.begin(), hlog.end(), "END SESSION"), kCallers) << Read(Host("MAILER/PALVO.LOG"));
  EXPECT_EQ(std::count(hlog.begin(), hlog.end(), "INCOMING PALVO CALL"), kCallers);
}

}  // namespace
