// palvo-status on the demo's two nodes, before and after their exchange.
#include "two_nodes.h"

namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class StatusView : public TwoNodes {
 protected:
  // Both nodes get the same KVPATH, so the directory mounted as drive C: alone decides whose
  // queues and log are shown. The extra arguments follow the program name in order.
  ProcessResult Status(const std::string& drive, const std::vector<std::string>& args = {}) {
    ProcessOptions o;
    o.env = {"PALVO_DRIVE_C=" + drive, "KVPATH=C:\\MAILER"};
    o.cwd = root_;
    std::vector<std::string> argv = {bin_ + "/palvo-status"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, o);
  }
};

// The figures expected below follow from the sizes written here, so changing a file means changing
// them too.
TEST_F(StatusView, QueuesBeforeTheExchangeAndTheCallAfterIt) {
  // What the demo queues: two packets and a request list at the caller, one
  // packet and the requested files at the host.
  Write(Caller("MAILOUT/G0001002.100"), std::string(2580, 'a'));
  Write(Caller("MAILOUT/B0002002.100"), std::string(3690, 'b'));
  // Seven bytes for the first line and ten for the second, CR LF included, give the 17 bytes
  // expected below.
  Write(Caller("MAILOUT/R0001002.100"), "*.ZIP\r\nNEWS.TXT\r\n");
  Write(Host("MAILOUT/G0007001.100"), std::string(3840, 'c'));
  Write(Host("MAILOUT/FILEOUT/NODELIST.ZIP"), Big(50000));
  Write(Host("MAILOUT/FILEOUT/NEWS.TXT"), "News of the net\r\n");

  ProcessResult before = Status(Caller(""));
  EXPECT_EQ(before.exit_code, 0) << before.output;
  EXPECT_TRUE(Has(before.output, "100/002  555-0002")) << before.output;
  // 2580 + 3690 = 6270; the request list is counted on its own line, not as mail.
  EXPECT_TRUE(Has(before.output, "mail waiting  2 packets, 6270 bytes")) << before.output;
  EXPECT_TRUE(Has(before.output, "1 list, 17 bytes")) << before.output;
  EXPECT_TRUE(Has(before.output, ": *.ZIP NEWS.TXT")) << before.output;
  EXPECT_TRUE(Has(before.output, "last call     none in PALVO.LOG")) << before.output;
  ProcessResult before_json = Status(Caller(""), {"--json"});
  // The JSON is matched as plain text, so key order and the absence of spaces matter here.
  EXPECT_TRUE(Has(before_json.output, "\"mail\":{\"count\":2,\"bytes\":6270,")) << before_json.output;
  EXPECT_TRUE(Has(before_json.output, "\"last_call\":null")) << before_json.output;
  ProcessResult host_before = Status(Host(""));
  EXPECT_TRUE(Has(host_before.output, "mail waiting  1 packet, 3840 bytes")) << host_before.output;

  StartHost();
  ProcessResult call = CallHost();
  // Asserted, because without a completed exchange every check below would fail for the wrong
  // reason.
  ASSERT_EQ(call.exit_code, 2) << call.output;
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();
  // The host may still be filing and logging when the caller returns, so its status is asked for
  // only once it has ended.
  WaitHost();

  ProcessResult after = Status(Caller(""));
  EXPECT_TRUE(Has(after.output, "mail waiting  none")) << after.output;
  EXPECT_TRUE(Has(after.output, "requests      none")) << after.output;
  EXPECT_TRUE(Has(after.output, "retired       generation 1: 2, generation 2: 0")) << after.output;
  // Sent are the two packets, without the request list; received are the host's packet,
  // NODELIST.ZIP through *.ZIP, and NEWS.TXT.
  EXPECT_TRUE(Has(after.output, ", called: END SESSION (2 sent, 3 received, 0 cut off)")) << after.output;
  EXPECT_TRUE(Has(after.output, "busy mark     none")) << after.output;
  EXPECT_TRUE(Has(after.output, "partials      none")) << after.output;
  ProcessResult host_after = Status(Host(""), {"--json"});
  EXPECT_TRUE(Has(host_after.output, "\"mail\":{\"count\":0,\"bytes\":0,\"oldest\":null}")) << host_after.output;
  // The same call from the other end: the caller's 2 sent and 3 received trade places.
  EXPECT_TRUE(Has(host_after.output, "\"direction\":\"in\",\"result\":\"END SESSION\",\"note\":\"\",\"ok\":true,"
                                     "\"sent\":3,\"received\":2,\"failed\":0"))
      << host_after.output;
  // Of the three files the host sent, only its packet counts as retired.
  EXPECT_TRUE(Has(host_after.output, "\"retired\":{\"generation1\":1,")) << host_after.output;
}

TEST_F(StatusView, CommandLineAndAHomeWithoutConfiguration) {
  EXPECT_EQ(Status(Caller(""), {"--bogus"}).exit_code, 2);
  // The option needs a number: left out, or given as "x", it ends with 2 like an unknown option.
  EXPECT_EQ(Status(Caller(""), {"--prune-retired"}).exit_code, 2);
  EXPECT_EQ(Status(Caller(""), {"--prune-retired", "x"}).exit_code, 2);
  EXPECT_EQ(Status(Caller(""), {"--dry-run"}).exit_code, 2);
  ProcessResult help = Status(Caller(""), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Has(help.output, "usage: palvo-status")) << help.output;
  // This directory is never created, so no configuration is found: exit code 1, apart from the 2
  // of a bad command line.
  ProcessResult none = Status(root_ + "/nowhere");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(Has(none.output, "PALVO.CNF")) << none.output;
  // The 2 stands where a waiting packet such as G0001002.100 has 0, and marks the file as one that
  // pruning may take.
  Write(Caller("MAILOUT/G2001002.100"), "old");
  // With 0 even a file written a moment ago is removed.
  ProcessResult prune = Status(Caller(""), {"--prune-retired", "0"});
  EXPECT_EQ(prune.exit_code, 0) << prune.output;
  EXPECT_TRUE(Has(prune.output, "removed G2001002.100")) << prune.output;
  EXPECT_FALSE(Exists(Caller("MAILOUT/G2001002.100")));
}

}  // namespace
