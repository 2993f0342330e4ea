// A home read as palvo reads it: MAILOUT's names, the busy marks and who
// holds them, the partials kept in MAILWORK, the JSON shape, and the removal
// of old retired copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "hslink/partial.h"
#include "hslink/store.h"
#include "palvo_cnf.h"
#include "machine/dos/dos.h"
#include "machine/dosbox/dosbox.h"
#include "state/session_state.h"
#include "status/home.h"
#include "status/lock_holders.h"
#include "status/mailout.h"
#include "status/partials.h"
#include "status/prune.h"
#include "status/report.h"
#include "support/palvo_fixture.h"

namespace {

using status::MailOutKind;

// 64 bits wide, so that sums with file times and the current time stay in that width.
constexpr int64_t kDay = 24 * 3600;

TEST(MailOutNames, WhatANameIsAndForWhichNode) {
  struct Case {
    const char* name;
    MailOutKind kind;
    const char* extension;
  } cases[] = {
      {"G0001002.100", MailOutKind::kMail, "002.100"},
      {"b0zzz002.100", MailOutKind::kMail, "002.100"},  // letter case does not count
      {"G1001002.100", MailOutKind::kRetired1, "002.100"},
      {"B2001002.100", MailOutKind::kRetired2, "002.100"},
      {"R0001002.100", MailOutKind::kRequestList, "002.100"},
      {"BSY002.100", MailOutKind::kBusyMark, "002.100"},
      {"R1001002.100", MailOutKind::kOther, ""},  // request lists have no retired generations
      {"G3001002.100", MailOutKind::kOther, ""},
      {"X0001002.100", MailOutKind::kOther, ""},
      {"G0001002.10", MailOutKind::kOther, ""},    // too short to carry a node
      {"G0001002.1000", MailOutKind::kOther, ""},  // not an 8.3 name
      {"NODELIST.ZIP", MailOutKind::kOther, ""},
      {"BSY", MailOutKind::kOther, ""},
  };
  for (const Case& c : cases) {
    const status::MailOutName got = status::ClassifyMailOutName(c.name);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // For a name of no known kind the extension is not compared, so the empty strings in the table
    // are placeholders rather than a promise.
    if (c.kind != MailOutKind::kOther) {
      EXPECT_EQ(got.node_extension, c.extension) << c.name;
    }
  }
}

// This node is 100/001 with node lines for 100/002 and 100/003, on drive C:.
class StatusHome : public PalvoTest {
 protected:
  // KVPATH and the configuration file must both be in place before Load, which reads the home they
  // describe. Tests that add files afterwards need no second Load, because ReadHome looks at the
  // directories when it is called.
  void SetUp() override {
    PalvoTest::SetUp();
    setenv("KVPATH", "C:\\MAILER", 1);
    WriteFile("MAILER/PALVO.CNF",
              testkit::PalvoCnf({.own = "100/001", .nodes = {{"100/002", "555-0002", "PW"}, {"100/003", "555-0003", "PW"}}}));
    Load();
  }
  // The variable belongs to the whole process, so it is removed before the base class cleans up.
  void TearDown() override {
    unsetenv("KVPATH");
    PalvoTest::TearDown();
  }
  // An ASSERT needs a function returning void and leaves only that function. The problem text is
  // printed when loading fails; a refusal is a separate outcome and must be empty here.
  void Load() {
    std::string problem, refusal;
    ASSERT_TRUE(status::LoadHome(&problem, &refusal)) << problem;
    EXPECT_EQ(refusal, "");
  }
  // Returns a pointer into the given home, or null when the address is not listed. It is valid
  // only while that HomeStatus lives, so with a temporary it must be used within the same
  // expression.
  const status::NodeStatus* Node(const status::HomeStatus& home, const std::string& address) {
    for (const status::NodeStatus& n : home.nodes)
      if (n.address == address) return &n;
    return nullptr;
  }
  // A file whose content is `size` bytes, written `age` seconds before now.
  void Old(const std::string& rel, size_t size, int64_t age) {
    WriteFile(rel, std::string(size, 'x'));
    timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    // Sets both access and modification time, in whole seconds. It has to come after the write,
    // which would otherwise set the time to now again.
    utimensat(AT_FDCWD, Host(rel).c_str(), times, 0);
  }
};

TEST_F(StatusHome, QueuesPerNodeIncludingANodeWithoutANodeLine) {
  const int64_t now = time(nullptr);
  Old("MAILOUT/G0001002.100", 1000, 3 * kDay);
  Old("MAILOUT/B0002002.100", 500, kDay);
  Old("MAILOUT/G1001002.100", 7, 0);
  Old("MAILOUT/G2001002.100", 7, 0);
  Old("MAILOUT/B2002002.100", 7, 0);
  WriteFile("MAILOUT/R0001002.100", "*.ZIP\r\nNODELIST.ZIP.BACKUP\r\n");
  Old("MAILOUT/G0001009.100", 10, 0);  // for 100/009, which has no node line
  WriteFile("MAILOUT/NOTMAIL.TXT", "x");
  MakeDir("MAILOUT/G0002002.100");      // a directory is no packet
  symlink(Host("MAILOUT/NOTMAIL.TXT").c_str(), Host("MAILOUT/G0003002.100").c_str());  // a link counts as its file

  const status::HomeStatus home = status::ReadHome(now);
  // Two nodes come from the configuration; the third, 100/009, is there only because mail for it
  // lies in MAILOUT.
  ASSERT_EQ(home.nodes.size(), 3u);
  EXPECT_EQ(home.own_address, "100/001");
  const status::NodeStatus* n2 = Node(home, "100/002");
  ASSERT_NE(n2, nullptr);
  EXPECT_TRUE(n2->configured);
  EXPECT_EQ(n2->phone, "555-0002");
  // Two packets and the link count, the directory does not. The link adds the one byte of the file
  // it points to: 1000 + 500 + 1 = 1501.
  EXPECT_EQ(n2->mail.count, 3u);
  EXPECT_EQ(n2->mail.bytes, 1501u);
  // Old reads the clock itself, a moment after now was taken, hence the two seconds of tolerance.
  EXPECT_NEAR(static_cast<double>(n2->mail.oldest), static_cast<double>(now - 3 * kDay), 2);
  // Index 0 is generation 1 and index 1 generation 2, where the G and the B copy are counted
  // together.
  EXPECT_EQ(n2->retired[0], 1u);
  EXPECT_EQ(n2->retired[1], 2u);
  EXPECT_EQ(n2->request_lists.count, 1u);
  // The longer request is cut to its first 13 characters, which leaves the second dot at the end.
  EXPECT_EQ(n2->requests, (std::vector<std::string>{"*.ZIP", "NODELIST.ZIP."}));  // cut as palvo sends it
  const status::NodeStatus* n3 = Node(home, "100/003");
  ASSERT_NE(n3, nullptr);
  EXPECT_EQ(n3->mail.count, 0u);
  const status::NodeStatus* n9 = Node(home, "100/009");
  ASSERT_NE(n9, nullptr);
  EXPECT_FALSE(n9->configured);
  EXPECT_EQ(n9->mail.count, 1u);
  EXPECT_TRUE(home.problems.empty()) << home.problems[0];
}

TEST_F(StatusHome, BusyMarkHolderFromTheKernelsTable) {
  // A mark held by this process, as palvo holds it.
  machine::dos::FileLock mark;
  // The lock lasts as long as mark does, so the object has to outlive the ReadHome below.
  ASSERT_EQ(mark.Acquire("C:\\MAILOUT\\BSY002.100"), machine::dos::kOk);
  // One left behind by a session that was killed: nobody holds it.
  WriteFile("MAILOUT/BSY003.100", "12345\r\n");
  const status::HomeStatus home = status::ReadHome(time(nullptr));
  const status::NodeStatus* n2 = Node(home, "100/002");
  const status::NodeStatus* n3 = Node(home, "100/003");
  ASSERT_TRUE(n2 && n3);
  EXPECT_TRUE(n2->busy.present);
  EXPECT_EQ(n2->busy.holder, getpid());
  // The command is that of the process found in the table, here the test program itself.
  EXPECT_NE(n2->busy.command.find("test_status"), std::string::npos) << n2->busy.command;
  EXPECT_TRUE(n3->busy.present);
  EXPECT_EQ(n3->busy.holder, 0);
}

TEST_F(StatusHome, LockTableLinesAndAnUnreadableTable) {
  WriteFile("MAILOUT/BSY002.100", "");
  struct stat st;
  ASSERT_EQ(stat(Host("MAILOUT/BSY002.100").c_str(), &st), 0);
  char where[64];
  // The kernel's table names a file by device and inode, with major and minor in hexadecimal and
  // the inode in decimal. The text has to match that form exactly for the lines below to refer to
  // this mark.
  snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  // A waiter ("->") is no holder; an open-file lock names no process.
  WriteFile("locks", std::string("1: FLOCK  ADVISORY  WRITE 4242 ") + where + " 0 EOF\n" +
                         "1: -> FLOCK  ADVISORY  WRITE 777 " + where + " 0 EOF\n" +
                         "2: OFDLCK ADVISORY  WRITE -1 00:00:1 0 EOF\n");
  const status::LockHolders table(Host("locks"));
  EXPECT_TRUE(table.Known());
  // The process number is taken from the table as it stands; 4242 need not be running.
  EXPECT_EQ(table.Holder(Host("MAILOUT/BSY002.100")), 4242);
  EXPECT_EQ(table.Holder(Host("MAILOUT/NONE")), 0);
  const status::LockHolders missing(Host("no-such-table"));
  EXPECT_FALSE(missing.Known());
  // -1 means that the holder is not known, as opposed to 0 for a mark nobody holds. A caller must
  // not treat the two alike.
  EXPECT_EQ(missing.Holder(Host("MAILOUT/BSY002.100")), -1);
  // The second argument replaces the kernel's table. Without a readable one the rest of the home
  // is still reported, with the failure among its problems.
  const status::HomeStatus home = status::ReadHome(time(nullptr), Host("no-such-table"));
  EXPECT_EQ(Node(home, "100/002")->busy.holder, -1);
  EXPECT_FALSE(home.problems.empty());
}

TEST_F(StatusHome, PartialsOfBothTransferProgramsWithTheirSenders) {
  const int64_t now = time(nullptr);
  hslink::FileIdentity id;
  id.sent_name = "NODELIST.ZIP";
  id.size = 50000;
  id.mtime = 1700000000;
  id.peer = "100/002";
  // The name on disk is derived from the identity, so file and identity must be made from the same
  // values to belong together.
  const std::string partial = hslink::PartialName(id);
  Old("MAILWORK/.palvo/" + partial, 20000, kDay);
  ASSERT_EQ(hslink::WriteIdentity(Host("MAILWORK/.palvo"), partial, id), 0);
  // A partial whose identity file is gone: of no known sender.
  hslink::FileIdentity lost = id;
  // Another sent name gives another partial name; otherwise this file would overwrite the one
  // above.
  lost.sent_name = "OTHER.ZIP";
  Old("MAILWORK/.palvo/" + hslink::PartialName(lost), 10, 0);
  // What the DOS transfer program kept for 100/003.
  const std::string area = machine::dosbox::ReceiveAreaName("100/003");
  EXPECT_EQ(area, ".palvo-dos-100-003");
  MakeDir("MAILWORK/.palvo/" + area);
  Old("MAILWORK/.palvo/" + area + "/G0001001.100", 300, 2 * kDay);

  const status::HomeStatus home = status::ReadHome(now);
  const status::NodeStatus* n2 = Node(home, "100/002");
  ASSERT_EQ(n2->partials.size(), 1u);
  const status::Partial& p = n2->partials[0];
  EXPECT_EQ(p.program, "hslink");
  EXPECT_EQ(p.file, "NODELIST.ZIP");
  EXPECT_EQ(p.kept_as, ".palvo/" + partial);  // its name below MAILWORK
  // bytes is what has arrived so far, taken from the file; size is the full length promised in the
  // identity.
  EXPECT_EQ(p.bytes, 20000u);
  EXPECT_EQ(p.size, 50000u);
  EXPECT_EQ(p.removed_at, p.changed + hslink::kPartialAge);
  EXPECT_FALSE(p.in_use);
  const status::NodeStatus* n3 = Node(home, "100/003");
  ASSERT_EQ(n3->partials.size(), 1u);
  EXPECT_EQ(n3->partials[0].program, "DOS");
  EXPECT_EQ(n3->partials[0].file, "G0001001.100");
  // The removal time counts from the last change, as for hslink, but with the DOS area's own
  // keeping time.
  EXPECT_EQ(n3->partials[0].removed_at, n3->partials[0].changed + machine::dosbox::kReceiveAreaKeepSeconds);
  ASSERT_EQ(home.partials_of_unknown_sender.size(), 1u);
  EXPECT_EQ(home.partials_of_unknown_sender[0].file, "");

  // A transfer working on the partial holds its lock.
  const int fd = open(Host("MAILWORK/.palvo/" + partial).c_str(), O_RDONLY);
  // flock belongs to the open file, not to the process, so the status code's own attempt conflicts
  // with this one although both run in the same process. Closing fd gives the lock up.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(Node(status::ReadHome(now), "100/002")->partials[0].in_use);
  close(fd);
}

// Builds the home by hand, without a fixture or any file, so that each value in the text can be
// traced to one assignment.
TEST(StatusReport, TheJsonShape) {
  status::HomeStatus home;
  home.now = 1000;
  home.own_address = "100/001";
  home.kvpath = "C:\\MAILER";
  home.home_host = "/n/MAILER";
  home.mail_drive = "C:";
  home.mailout_host = "/n/MAILOUT";
  home.mailwork_host = "/n/MAILWORK";
  status::NodeStatus node;
  node.address = "100/002";
  node.node_extension = "002.100";
  node.configured = true;
  node.phone = "555-0002";
  node.mail = {2, 300, 900};
  // Only the second generation is set, which shows that index 1 is written as generation2 and that
  // generation1 stays 0.
  node.retired[1] = 4;
  node.request_lists = {1, 7, 950};
  node.requests = {"*.ZIP"};
  node.last_call.found = true;
  node.last_call.stamp = "12-25-126 17:39:44";
  node.last_call.when = 800;
  node.last_call.outgoing = true;
  node.last_call.result = "END SESSION";
  node.last_call.ok = true;
  node.last_call.sent = 1;
  node.busy = {true, 77, "palvo \"100/002\""};
  // Filled by position: program, node, file, kept_as, bytes, size, changed, removed_at, in_use.
  // Reordering the struct's fields would silently mix up the numbers.
  node.partials.push_back({"hslink", "100/002", "A.ZIP", ".hslink-p-x", 5, 10, 700, 1700, true});
  home.nodes.push_back(node);
  // Left at its defaults to show the empty forms: no last call and no busy mark become null, and
  // so does oldest when there is no mail, while the lists stay as empty arrays.
  status::NodeStatus other;
  other.address = "100/009";
  other.node_extension = "009.100";
  home.nodes.push_back(other);
  home.problems.push_back("bad\tbyte \xff");
  // Compares the whole text, so the order of the keys and the final newline are fixed too. A
  // change that readers of the report would notice shows up here.
  EXPECT_EQ(status::JsonReport(home),
            "{\"shape\":1,\"now\":1000,\"home\":{\"kvpath\":\"C:\\\\MAILER\",\"dir\":\"/n/MAILER\"},"
            "\"own_address\":\"100/001\",\"mail_drive\":\"C:\",\"mailout\":\"/n/MAILOUT\",\"mailwork\":\"/n/MAILWORK\","
            "\"nodes\":[{\"address\":\"100/002\",\"node_extension\":\"002.100\",\"configured\":true,"
            "\"phone\":\"555-0002\",\"mail\":{\"count\":2,\"bytes\":300,\"oldest\":900},"
            "\"retired\":{\"generation1\":0,\"generation2\":4},\"request_lists\":{\"count\":1,\"bytes\":7,\"oldest\":950},"
            "\"requests\":[\"*.ZIP\"],\"last_call\":{\"stamp\":\"12-25-126 17:39:44\",\"when\":800,\"direction\":\"out\","
            "\"result\":\"END SESSION\",\"note\":\"\",\"ok\":true,\"sent\":1,\"received\":0,\"failed\":0},"
            "\"busy\":{\"holder\":77,\"command\":\"palvo \\\"100/002\\\"\"},"
            "\"partials\":[{\"program\":\"hslink\",\"node\":\"100/002\",\"file\":\"A.ZIP\",\"kept_as\":\".hslink-p-x\","
            "\"bytes\":5,\"size\":10,\"changed\":700,\"removed_at\":1700,\"in_use\":true}]},"
            "{\"address\":\"100/009\",\"node_extension\":\"009.100\",\"configured\":false,\"phone\":\"\","
            "\"mail\":{\"count\":0,\"bytes\":0,\"oldest\":null},\"retired\":{\"generation1\":0,\"generation2\":0},"
            "\"request_lists\":{\"count\":0,\"bytes\":0,\"oldest\":null},\"requests\":[],\"last_call\":null,"
            "\"busy\":null,\"partials\":[]}],"
            "\"partials_of_unknown_sender\":[],\"problems\":[\"bad\\u0009byte \\ufffd\"]}\n");
}

TEST_F(StatusHome, PruneTakesOnlyOldGenerationTwoOfConfiguredNodes) {
  // The lower-case name is there because DOS names ignore case; it has to be removed like the
  // others.
  for (const char* name : {"G2001002.100", "B2002002.100", "g2003002.100",  // go
                           "G2001009.100",                                  // no node line: kept
                           "G1001002.100", "G0004002.100", "R0001002.100"})  // not generation 2
    WriteFile(std::string("MAILOUT/") + name, "x");
  WriteFile("elsewhere", "keep me");
  symlink(Host("elsewhere").c_str(), Host("MAILOUT/G2005002.100").c_str());  // a link: never followed nor removed
  // Named like a retired packet, but a directory, so it has to stay.
  MakeDir("MAILOUT/B2006002.100");
  const std::string mailout = Host("MAILOUT");
  // The files have just been written, so their age is made by passing a later time instead of
  // changing them: one day on is younger than the two-day limit, three days on is older.
  const int64_t now = time(nullptr);

  // Too young: nothing goes.
  EXPECT_TRUE(status::PruneRetired(mailout, now + kDay, 2 * kDay, false).removed.empty());
  // A dry run names them and removes nothing.
  status::PruneResult dry = status::PruneRetired(mailout, now + 3 * kDay, 2 * kDay, true);
  // The order in which a directory is read is not fixed, so the names are sorted first. Upper case
  // sorts before lower case, which puts g2003002.100 last.
  std::sort(dry.removed.begin(), dry.removed.end());
  EXPECT_EQ(dry.removed, (std::vector<std::string>{"B2002002.100", "G2001002.100", "g2003002.100"}));
  EXPECT_TRUE(Exists("MAILOUT/G2001002.100"));

  status::PruneResult done = status::PruneRetired(mailout, now + 3 * kDay, 2 * kDay, false);
  EXPECT_EQ(done.removed.size(), 3u);
  EXPECT_TRUE(done.problems.empty());
  // The link is still listed and its target below is unchanged. The directory does not appear in
  // this list, so it is checked separately.
  EXPECT_EQ(ListDir("MAILOUT"), (std::vector<std::string>{"G0004002.100", "G1001002.100",
                                                           "G2001009.100", "G2005002.100", "R0001002.100"}));
  EXPECT_TRUE(Exists("MAILOUT/B2006002.100"));  // the directory
  EXPECT_EQ(ReadFile("elsewhere"), "keep me");
  EXPECT_FALSE(Exists("MAILOUT/BSY002.100"));  // the mark it took is gone again
}

TEST_F(StatusHome, PruneLeavesANodeInASessionAlone) {
  WriteFile("MAILOUT/G2001002.100", "x");
  WriteFile("MAILOUT/G2001003.100", "x");
  machine::dos::FileLock session;  // a session with 100/002 holds its mark
  // session must stay in scope until the pruning is done, because its lock is what protects the
  // node.
  ASSERT_EQ(session.Acquire("C:\\MAILOUT\\BSY002.100"), machine::dos::kOk);
  // Both files count as two days old against a limit of one, so age would let both go. The held
  // mark alone keeps the one for 100/002, and it does not stop the work on 100/003.
  const status::PruneResult result = status::PruneRetired(Host("MAILOUT"), time(nullptr) + 2 * kDay, kDay, false);
  EXPECT_EQ(result.busy_nodes, (std::vector<std::string>{"100/002"}));
  EXPECT_EQ(result.removed, (std::vector<std::string>{"G2001003.100"}));
  EXPECT_TRUE(Exists("MAILOUT/G2001002.100"));
}

}  // namespace
