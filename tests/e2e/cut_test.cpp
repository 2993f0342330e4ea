// A call whose line is cut in the middle of the transfer.
#include <cstdint>

#include "hslink/wire.h"
#include "proxy_line.h"
#include "two_nodes.h"

namespace {

// Where the line is cut, counted in bytes from the caller to the host: at
// the start of the transfer, in the middle of the packet, at its half, near
// its end.
class CutCall : public TwoNodes, public ::testing::WithParamInterface<size_t> {
 protected:
  // The host's partial file in MAILWORK's state directory ("" when there is
  // none); no other file may be there but its identity file, and none in
  // MAILWORK itself.
  std::string HeldPart() {
    std::string held;
    EXPECT_EQ(List(Host("MAILWORK")), std::vector<std::string>{});
    for (const std::string& name : ListState(Host("MAILWORK"))) {
      if (name.rfind(hslink::kIdentityPrefix, 0) == 0) continue;
      EXPECT_EQ(name.rfind(hslink::kPartialPrefix, 0), 0u) << name;
      held += Read(Host("MAILWORK/.palvo/" + name));
    }
    return held;
  }
};

INSTANTIATE_TEST_SUITE_P(Positions, CutCall, ::testing::Values(300, 100000, 200000, 399000));

TEST_P(CutCall, NoHalfFileNothingRetiredAndTheNextCallGoesOnWhereItStopped) {
  constexpr size_t kPacket = 400000;
  Write(Caller("MAILOUT/G0001002.100"), Big(kPacket));
  StartHost(1, 2);
  {
    ProxyLine cut(port_, GetParam());
    WritePhoneBook(cut.port());
    ProcessResult first = CallHost();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_GE(cut.carried(), GetParam());
  }
  ASSERT_TRUE(AwaitHostCalls(1)) << host_->Output();
  // Nothing half-received where the host files mail; the packet still waits.
  EXPECT_TRUE(List(Host("MAILIN")).empty());
  EXPECT_TRUE(List(Host("MAILIN/FILEIN")).empty());
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G0001002.100"}));
  auto clog = LogEntries(Caller("MAILER/PALVO.LOG"));
  EXPECT_TRUE(Contains(clog, "    UL: G0001002.100 [NO CARRIER]") || Contains(clog, "    UL: G0001002.100 [ABORTED]"))
      << Read(Caller("MAILER/PALVO.LOG"));
  // What arrived is kept as the packet's partial file, and only that.
  const std::string part = HeldPart();
  const size_t held = part.size();
  EXPECT_EQ(part, Big(kPacket).substr(0, held));
  // All that reached the host is kept but the frame cut off, which can be a
  // whole frame of the largest size on a line this fast, and the session's
  // own bytes before the transfer.
  constexpr size_t kSessionBytes = 4096;
  EXPECT_GE(held + hslink::FrameSize(hslink::kMaxPayload) + kSessionBytes, GetParam()) << "held " << held;

  // The next call, counted on the line: the rest of the packet and the
  // session's own bytes (handshake, framing), not the part already there.
  size_t carried = 0;
  {
    ProxyLine counting(port_);
    WritePhoneBook(counting.port());
    ProcessResult second = CallHost();
    EXPECT_EQ(second.exit_code, 0) << second.output;
    carried = counting.carried();
  }
  std::string host_out = WaitHost();
  EXPECT_EQ(HostErrorlevel(host_out, 1), 0) << host_out;
  EXPECT_EQ(HostErrorlevel(host_out, 2), 2) << host_out;
  EXPECT_EQ(List(Host("MAILIN")), (std::vector<std::string>{"G0001002.100"}));
  EXPECT_EQ(Read(Host("MAILIN/G0001002.100")), Big(kPacket));
  EXPECT_EQ(List(Caller("MAILOUT")), (std::vector<std::string>{"G1001002.100"}));
  EXPECT_TRUE(List(Host("MAILWORK")).empty());
  EXPECT_LT(carried, (kPacket - held) * 103 / 100 + kSessionBytes) << "held " << held;
}

}  // namespace
