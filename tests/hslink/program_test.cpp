// The real program, run as PALVO runs it: a child with the line as
// descriptor 3 and PALVO_COM1=fd:3.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "hslink_fixture.h"
#include "mail/transfer_log.h"

namespace hslink_test {
namespace {

using Child = std::unique_ptr<testkit::Child>;

// `line` < 0: no descriptor 3 and no PALVO_COM1. `fsize` > 0: the largest file it may write.
Child Start(const std::string& root, const std::vector<std::string>& args, int line, rlim_t fsize = 0) {
  testkit::ChildOptions options;
  options.env = {"PALVO_DRIVE_C=" + root, "HSLINK_IDLE_LIMIT=5", "HSLINK_START_LIMIT=5"};
  if (line >= 0) {
    options.fd3 = line;
    options.env.push_back("PALVO_COM1=fd:3");
  } else {
    options.unset = {"PALVO_COM1"};
  }
  options.file_size_limit = fsize;
  std::vector<std::string> argv = {std::string(PALVO_BIN_DIR) + "/hslink"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<testkit::Child>();
  EXPECT_TRUE(child->Start(argv, options));
  return child;
}

// Reads its output until it ends; kills it after `limit` seconds.
int Finish(Child& c, std::string* output, double limit = 30) {
  int code = -1;
  c->Wait(limit, &code);
  *output = c->Output();
  return code;
}

class ProgramTest : public HslinkTest {};

TEST_F(ProgramTest, UnknownOptionIsRefusedAndStillLeavesALog) {
  std::string out;
  Child c = Start(root_, {"-p1", "-uC:\\AIN", "-x", "-lfC:\\A.LOG"}, -1);
  EXPECT_EQ(Finish(c, &out), 2);
  EXPECT_NE(out.find("unknown option -x"), std::string::npos) << out;
  EXPECT_NE(out.find("usage"), std::string::npos) << out;
  ASSERT_TRUE(HostFileExists(Host("A.LOG")));
  for (const auto& line : LogLines(Host("A.LOG"))) {
    EXPECT_EQ(line.find(':'), std::string::npos) << line;  // nothing PALVO could take for a path
    EXPECT_TRUE(line.empty() || std::string("hHeElL").find(line[0]) == std::string::npos) << line;
  }
}

TEST_F(ProgramTest, UnreadableListIsRefusedAndStillLeavesALog) {
  std::string out;
  Child c = Start(root_, {"-p1", "@C:\\NOSUCH.LST", "-uC:\\AIN", "-s4096", "-o", "-lfC:\\A.LOG"}, -1);
  EXPECT_EQ(Finish(c, &out), 2);
  EXPECT_NE(out.find("cannot read the list C:\\NOSUCH.LST"), std::string::npos) << out;
  EXPECT_TRUE(HostFileExists(Host("A.LOG")));
}

TEST_F(ProgramTest, MissingLineReportsEveryListedFileUnsent) {
  MakeDir("OUT");
  WriteFile("OUT\\G0017077.123", "packet");
  WriteList("A.LST", {"C:\\OUT\\G0017077.123"});
  std::string out;
  Child c = Start(root_, {"-p1", "@C:\\A.LST", "-uC:\\AIN", "-s4096", "-o", "-lfC:\\A.LOG"}, -1);
  EXPECT_EQ(Finish(c, &out), 2);
  EXPECT_NE(out.find("PALVO_COM1 is not set"), std::string::npos) << out;
  const auto lines = LogLines(Host("A.LOG"));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0][0], 'e');
  EXPECT_EQ(CutEntryName(lines[0]), "G0017077.123");
}

// A disk that fills up ends that file with an error line and leaves no half
// file under a final name, only its part as a partial file for the next
// call; the sender hears of it.
TEST_F(ProgramTest, FullDiskEndsTheFileWithAnErrorLine) {
  MakeDir("OUT");
  WriteFile("OUT\\BIG.BIN", Pattern(300000, 1));
  WriteFile("OUT\\SMALL.BIN", Pattern(1000, 2));
  WriteList("B.LST", {"C:\\OUT\\BIG.BIN", "C:\\OUT\\SMALL.BIN"});
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Child a = Start(root_, {"-p1", "-uC:\\AIN", "-s4096", "-o", "-lfC:\\A.LOG"}, sv[0], 100000);
  Child b = Start(root_, {"-p1", "@C:\\B.LST", "-uC:\\BIN", "-s4096", "-o", "-lfC:\\B.LOG"}, sv[1]);
  close(sv[0]);
  close(sv[1]);
  std::string oa, ob;
  EXPECT_EQ(Finish(a, &oa), 1) << oa;
  EXPECT_EQ(Finish(b, &ob), 1) << ob;
  const auto names = ListDir(Host("AIN/.palvo"));
  ASSERT_EQ(names.size(), 2u);  // the partial and its identity file; the small file in AIN
  EXPECT_EQ(names[1].rfind(hslink::kPartialPrefix, 0), 0u) << names[1];
  EXPECT_EQ(names[0], hslink::IdentityName(names[1]));
  EXPECT_EQ(ListDir(Host("AIN")), std::vector<std::string>{"SMALL.BIN"});
  const auto la = LogLines(Host("A.LOG"));
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(la[0].rfind("E C:\\AIN\\BIG.BIN ", 0), 0u) << la[0];
  EXPECT_EQ(la[1].rfind("H C:\\AIN\\SMALL.BIN ", 0), 0u) << la[1];
  const auto lb = LogLines(Host("B.LOG"));
  ASSERT_EQ(lb.size(), 2u);
  EXPECT_EQ(lb[0].rfind("e C:\\OUT\\BIG.BIN ", 0), 0u) << lb[0];
  EXPECT_EQ(lb[1].rfind("h C:\\OUT\\SMALL.BIN ", 0), 0u) << lb[1];
}

// Without a terminal the console gets a line when a file begins and one
// when it ends, not a stream of updates.
TEST_F(ProgramTest, PlainProgressLinesWithoutATerminal) {
  MakeDir("OUT");
  WriteFile("OUT\\BIG.BIN", Pattern(2 << 20, 3));
  WriteList("B.LST", {"C:\\OUT\\BIG.BIN"});
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Child a = Start(root_, {"-p1", "-uC:\\AIN", "-s4096", "-o", "-lfC:\\A.LOG"}, sv[0]);
  Child b = Start(root_, {"-p1", "@C:\\B.LST", "-uC:\\BIN", "-s4096", "-o", "-lfC:\\B.LOG"}, sv[1]);
  close(sv[0]);
  close(sv[1]);
  std::string oa, ob;
  EXPECT_EQ(Finish(a, &oa), 0) << oa;
  EXPECT_EQ(Finish(b, &ob), 0) << ob;
  EXPECT_NE(ob.find("Sending BIG.BIN (2097152 bytes)\n"), std::string::npos) << ob;
  EXPECT_NE(ob.find("Sent C:\\OUT\\BIG.BIN, 2097152 bytes"), std::string::npos) << ob;
  EXPECT_NE(oa.find("Receiving BIG.BIN (2097152 bytes)\n"), std::string::npos) << oa;
  EXPECT_NE(oa.find("Received C:\\AIN\\BIG.BIN, 2097152 bytes"), std::string::npos) << oa;
  EXPECT_EQ(oa.find('\r'), std::string::npos);
  EXPECT_LE(std::count(oa.begin(), oa.end(), '\n'), 6) << oa;
}

}  // namespace
}  // namespace hslink_test
