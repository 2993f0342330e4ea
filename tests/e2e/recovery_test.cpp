// A host run that never filed what its transfer stored: the next call files it.
#include "two_nodes.h"

namespace {

class Recovery : public TwoNodes {};

TEST_F(Recovery, FilesAnEarlierRunLeftInMailworkAreFiledAtTheNextCall) {
  // What a host run killed after its transfer left behind: a packet and a
  // file under their final names, and its claim, whose lock died with it.
  Write(Host("MAILWORK/G0007002.100"), "a packet the caller has already retired");
  Write(Host("MAILWORK/NODEDIFF.A01"), "a requested file");
  Write(Host("MAILWORK/.palvo/.palvo-claim-1.000000000-99999-1"), "G0007002.100\nNODEDIFF.A01\n");
  StartHost();

  // Neither side has mail now: the call ends without a transfer.
  ProcessResult caller = CallHost();
  EXPECT_EQ(caller.exit_code, 0) << caller.output;

  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out), 2) << host_out;
  EXPECT_NE(host_out.find("Recovered [G0007002.100] from an earlier session."), std::string::npos) << host_out;
  EXPECT_EQ(Read(Host("MAILIN/G0007002.100")), "a packet the caller has already retired");
  EXPECT_EQ(Read(Host("MAILIN/FILEIN/NODEDIFF.A01")), "a requested file");
  EXPECT_TRUE(List(Host("MAILWORK")).empty());
  EXPECT_TRUE(ListState(Host("MAILWORK")).empty());  // the dead session's claim went too
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  for (const char* entry : {"DISCONNECT [NOTHING TO DO]", "    RECOVERED: G0007002.100", "    RECOVERED: NODEDIFF.A01"})
    EXPECT_TRUE(Contains(hlog, entry)) << entry << "\n" << Read(Host("MAILER/PALVO.LOG"));
  EXPECT_TRUE(List(Caller("MAILIN")).empty());
}

}  // namespace
