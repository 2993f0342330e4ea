// Who may resume a partial, and on what proof. A partial belongs to exactly
// one sender, sent name, size and time; and a sender resumes it only by
// proving, over a fresh challenge, that it holds the bytes held here. A
// sender that cannot (another file, or one that lies about the prefix, as a
// peer told the prefix's CRC-32 could) gets the file afresh: never a file
// mixed from two.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include "hslink/incoming.h"
#include "hslink/partial.h"
#include "hslink/proof.h"
#include "hslink/store.h"
#include "hslink/wire.h"
#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::ReceiveStore;

constexpr uint64_t kSize = 1'000'000;
constexpr int64_t kTime = 1700000000;

class ResumeProof : public HslinkTest {
 protected:
  // Leaves what a cut call from `id`'s sender leaves: the first `n` bytes
  // of `data` as its partial, with its identity file.
  void LeavePartial(const std::string& dir, const FileIdentity& id, const std::string& data, size_t n) {
    MakeDir(dir);
    ReceiveStore store(Host(dir), true, false);
    std::string error;
    ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
    ReceiveStore::Temp t;
    uint64_t held = 0;
    uint32_t crc = 0;
    ASSERT_EQ(store.Begin(id, &t, &held, &crc), 0);
    ASSERT_EQ(store.Write(&t, reinterpret_cast<const uint8_t*>(data.data()), n), 0);
    store.Keep(&t);
  }
  static uint64_t Held(ReceiveStore& store, const FileIdentity& id, ReceiveStore::Temp* t) {
    uint64_t held = 0;
    uint32_t crc = 0;
    EXPECT_EQ(store.Begin(id, t, &held, &crc), 0);
    return held;
  }
};

const FileIdentity kFromA{"NODELIST.ZIP", kSize, kTime, "100/001"};
const FileIdentity kFromB{"NODELIST.ZIP", kSize, kTime, "100/003"};

// Another sender's offer of a file of the same name, size and time never
// takes up A's partial; A's own offer afterwards does. A partial whose
// identity file names another file (as two identities sharing a name's
// digest would) is left alone, and the file arrives apart.
TEST_F(ResumeProof, APartialIsResumedOnlyByItsOwnSender) {
  const std::string a = Pattern(kSize, 1);
  LeavePartial("RECV", kFromA, a, kSize / 2);
  ReceiveStore store(Host("RECV"), true, false);
  std::string error;
  ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;

  ReceiveStore::Temp tb;
  EXPECT_EQ(Held(store, kFromB, &tb), 0u);
  EXPECT_NE(tb.name, hslink::PartialName(kFromA));
  store.Discard(&tb);

  ReceiveStore::Temp ta;
  EXPECT_EQ(Held(store, kFromA, &ta), kSize / 2);
  EXPECT_EQ(ta.name, hslink::PartialName(kFromA));
  store.Keep(&ta);

  // B's identity written under A's partial's name.
  ASSERT_EQ(hslink::WriteIdentity(Host("RECV/.palvo"), hslink::PartialName(kFromA), kFromB), 0);
  ReceiveStore::Temp apart;
  EXPECT_EQ(Held(store, kFromA, &apart), 0u);
  EXPECT_FALSE(apart.resumable);
  store.Discard(&apart);
  EXPECT_EQ(ReadWholeFile(Host("RECV/.palvo/" + hslink::PartialName(kFromA))), a.substr(0, kSize / 2));
}

// SHA-256 of the challenge and `bytes`: what an honest sender answers.
hslink::Proof ProofOf(const hslink::Challenge& c, const std::string& bytes) {
  std::string in(reinterpret_cast<const char*>(c.data()), c.size());
  in += bytes;
  hslink::Proof p{};
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), p.data(), &len, EVP_sha256(), nullptr);
  return p;
}

// The sender of the same identity answers the receiver's offer of A's half
// with a from message at that offset: with the right proof the half is kept;
// with none (what a side of an earlier version, or a liar told the CRC,
// sends) or a wrong one, the receiver offers the file again from its start,
// and what is stored is the second file whole.
TEST_F(ResumeProof, APrefixThatIsNotProvenIsReceivedAfresh) {
  const std::string a = Pattern(kSize, 1), b = Pattern(kSize, 2);
  enum class Answer { kRightProof, kNoProof, kWrongProof };
  for (Answer answer : {Answer::kRightProof, Answer::kNoProof, Answer::kWrongProof}) {
    SCOPED_TRACE(static_cast<int>(answer));
    const std::string dir = "RECV" + std::to_string(static_cast<int>(answer));
    LeavePartial(dir, kFromA, a, kSize / 2);
    ReceiveStore store(Host(dir), true, false, -1, kFromA.peer);
    std::string error;
    ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
    std::vector<hslink::ResumeMsg> offers;
    std::vector<uint8_t> result;
    hslink::IncomingFiles in(&store, [&](uint8_t type, const std::vector<uint8_t>& body) {
      if (type == hslink::kMsgResume) {
        hslink::ResumeMsg m;
        ASSERT_TRUE(hslink::GetResumeMsg(body.data(), body.size(), &m));
        offers.push_back(m);
      } else if (type == hslink::kMsgResult) {
        result = body;
      }
    });
    in.peer_resumes = in.peer_proves = true;
    ASSERT_TRUE(in.OnFile({1, kSize, static_cast<uint64_t>(kTime), kFromA.sent_name}, 0));
    ASSERT_EQ(offers.size(), 1u);
    ASSERT_EQ(offers[0].offset, kSize / 2);
    ASSERT_TRUE(offers[0].has_challenge);

    hslink::FromMsg from{1, kSize / 2, answer != Answer::kNoProof, {}};
    const std::string& sent = answer == Answer::kRightProof ? a : b;
    if (answer == Answer::kRightProof) from.proof = ProofOf(offers[0].challenge, a.substr(0, kSize / 2));
    if (answer == Answer::kWrongProof) from.proof = ProofOf(offers[0].challenge, b.substr(0, kSize / 2));
    ASSERT_TRUE(in.OnFrom(from, 1));
    uint64_t start = kSize / 2;
    if (answer != Answer::kRightProof) {
      ASSERT_EQ(offers.size(), 2u);
      EXPECT_EQ(offers[1].offset, 0u);
      ASSERT_TRUE(in.OnFrom({1, 0, false, {}}, 2));
      start = 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(sent.data());
    const size_t piece = 4096;
    for (uint64_t at = start; at < kSize; at += piece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, kSize - at));
      ASSERT_TRUE(in.OnData({1, at}, p + at, n, hslink::Crc32(p + at, n), 3));
    }
    ASSERT_TRUE(in.OnEnd({1, kSize, hslink::Crc32(p, kSize)}, 4));
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result[4], hslink::kResultOk);
    EXPECT_EQ(ReadWholeFile(Host(dir + "/NODELIST.ZIP")), sent);
  }
}

// A partial's name follows from its identity alone (SHA-256 of sender and
// sent name, then size and time in hexadecimal), so that a new hslink takes
// up what an earlier one left.
TEST(PartialName, IsTheSameForEveryVersion) {
  EXPECT_EQ(hslink::PartialName(kFromA),
            std::string(hslink::kPartialPrefix) + "3ceeb8a6d8e74f4f6423ea75aef1cd17-f4240-6553f100");
}

}  // namespace
}  // namespace hslink_test
