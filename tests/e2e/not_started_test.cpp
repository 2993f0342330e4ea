// A session whose transfer cannot start on one side: the host has no MAILWORK.
#include <filesystem>

#include "two_nodes.h"

namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class NotStarted : public TwoNodes {};

// Neither side calls it a successful conclusion; each says that the
// transfer did not start, the packets stay waiting and the caller's
// request list stays for the next call.
TEST_F(NotStarted, HostWithoutMailworkEndsBothSidesWithoutSuccess) {
  Configure("PASS", "PASS");
  Write(Caller("MAILOUT/G0001002.100"), "packet for the host");
  Write(Caller("MAILOUT/R0001002.100"), "NEWS.TXT\r\n");
  Write(Host("MAILOUT/G0007001.100"), "packet for the caller");
  std::filesystem::remove(Host("MAILWORK"));
  StartHost();
  ProcessResult caller = CallHost();
  const std::string host = WaitHost();

  EXPECT_EQ(caller.exit_code, 0) << caller.output;
  for (const std::string* out : {static_cast<const std::string*>(&caller.output), &host}) {
    EXPECT_FALSE(Has(*out, "Successful")) << *out;
    EXPECT_TRUE(Has(*out, "HS/Link transfer did not start.  No files transfered.")) << *out;
  }
  EXPECT_TRUE(Has(host, "palvo: the mail directory C:\\MAILWORK (" + Host("MAILWORK") + ")")) << host;
  EXPECT_TRUE(Has(host, "hslink: the receive directory C:\\MAILWORK does not exist")) << host;
  // The host hangs up at once: the caller's transfer program finds the call
  // ended when it starts, or, started a moment sooner, loses it at once.
  EXPECT_TRUE(Has(caller.output, "the call ended before the transfer could start") ||
              Has(caller.output, "hslink: the transfer did not start: carrier lost"))
      << caller.output;
  EXPECT_TRUE(Exists(Caller("MAILOUT/R0001002.100")));
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100", "R0001002.100"}));
  EXPECT_EQ(List(Host("MAILOUT")), (std::vector<std::string>{"G0007001.100"}));
  for (const std::string& log : {Caller("MAILER/PALVO.LOG"), Host("MAILER/PALVO.LOG")})
    EXPECT_TRUE(Contains(LogEntries(log), "  NO FILE TRANSFER")) << Read(log);
}

}  // namespace
