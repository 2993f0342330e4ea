// A requested file whose transfer is cut in the middle: the request is kept
// and the next call brings the rest, without a new request list.
#include <algorithm>

#include "proxy_line.h"
#include "two_nodes.h"

namespace {

using Names = std::vector<std::string>;

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class RequestCut : public TwoNodes {};

TEST_F(RequestCut, ACutOffRequestedFileComesAtTheNextCallAndNothingElseIsAskedAgain) {
  constexpr size_t kBig = 400000;
  // The host sends what was asked in the order asked: the news whole, then
  // the archives, the large one cut at about its half (counted from the host
  // to the caller). The small one comes before it or not at all, as the
  // host's directory has them; either way the next call brings each once.
  constexpr size_t kCutAt = 200000;
  Write(Caller("MAILOUT/R0001002.100"), "NEWS.TXT\r\n*.ZIP\r\n");
  Write(Host("MAILOUT/FILEOUT/NEWS.TXT"), "news\r\n");
  Write(Host("MAILOUT/FILEOUT/A.ZIP"), "small");
  Write(Host("MAILOUT/FILEOUT/BIG.ZIP"), Big(kBig));
  StartHost(1, 2);
  {
    ProxyLine cut(port_, kCutAt, ProxyLine::AtLimit::kCut, ProxyLine::Counted::kHostToCaller);
    WritePhoneBook(cut.port());
    ProcessResult first = CallHost();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_NE(first.output.find("Kept -> [R0001002.100]"), std::string::npos) << first.output;
  }
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();
  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(clog, "    DL: BIG.ZIP [NO CARRIER]") || Contains(clog, "    DL: BIG.ZIP [ABORTED]"))
      << Read(Caller("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(clog, "    KEPT: R0001002.100"));
  EXPECT_FALSE(Exists(Caller("MAILIN/FILEIN/BIG.ZIP")));
  // Only the open request stays, the list written anew.
  EXPECT_EQ(List(Caller("MAILOUT")), (Names{"R0001002.100"}));
  EXPECT_EQ(Read(Caller("MAILOUT/R0001002.100")), "*.ZIP\r\n");

  size_t carried = 0;
  {
    ProxyLine counting(port_, SIZE_MAX, ProxyLine::AtLimit::kCut, ProxyLine::Counted::kHostToCaller);
    WritePhoneBook(counting.port());
    ProcessResult second = CallHost();
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("Deleted -> [R0001002.100]"), std::string::npos) << second.output;
    carried = counting.carried();
  }
  std::string host_out = WaitHost();
  // A small archive that came at the first call was not stored again: no
  // duplicate of it waits in MAILWORK.
  EXPECT_EQ(List(Caller("MAILIN/FILEIN")), (Names{"A.ZIP", "BIG.ZIP", "NEWS.TXT"}));
  EXPECT_EQ(Read(Caller("MAILIN/FILEIN/A.ZIP")), "small");
  EXPECT_EQ(Read(Caller("MAILIN/FILEIN/BIG.ZIP")), Big(kBig));
  EXPECT_TRUE(List(Caller("MAILOUT")).empty());
  EXPECT_EQ(Leftovers(Caller("MAILWORK")), Names{});
  // The second call asked for the archives alone, and took up the part.
  auto hlog = LogEntries(Host("MAILER/PALVO.LOG"));
  EXPECT_EQ(CountOf(hlog, "    FR: NEWS.TXT"), 1u) << host_out;
  EXPECT_EQ(CountOf(hlog, "    FR: *.ZIP"), 2u) << host_out;
  EXPECT_LT(carried, kBig);
}

}  // namespace
