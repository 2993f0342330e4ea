// The line simulator's damage: the figures it is given, the same for the same seed.
#include <gtest/gtest.h>

#include <vector>

#include "linesim.h"

namespace {

using hslink::LineNoise;
using hslink::LineSimDirection;

std::vector<uint8_t> PassZeros(const LineSimDirection& d, size_t n, size_t piece) {
  LineNoise noise(d, 0);
  const std::vector<uint8_t> zeros(piece, 0);
  std::vector<uint8_t> out;
  for (size_t done = 0; done < n; done += piece) noise.Pass(zeros.data(), std::min(piece, n - done), &out);
  return out;
}

// Runs of garbled bytes (a zero byte can come out of a burst: runs are
// joined across gaps of a few bytes).
std::vector<size_t> Runs(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> runs;
  size_t start = 0, last = 0;
  bool in = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0) continue;
    if (in && i - last > 8) {
      runs.push_back(last - start + 1);
      in = false;
    }
    if (!in) start = i;
    in = true;
    last = i;
  }
  if (in) runs.push_back(last - start + 1);
  return runs;
}

TEST(LineNoise, BitErrorsAndBurstsComeAsGivenAndAlikeForTheSameSeed) {
  constexpr size_t kBytes = 4 << 20;
  LineSimDirection d;
  d.bit_error_every = 100000;
  const std::vector<uint8_t> flipped = PassZeros(d, kBytes, 4096);
  size_t bits = 0;
  for (uint8_t b : flipped) bits += static_cast<size_t>(__builtin_popcount(b));
  EXPECT_NEAR(static_cast<double>(bits), 8.0 * kBytes / 100000, 0.1 * 8.0 * kBytes / 100000);
  // The same seed and bytes in other pieces: the same damage.
  EXPECT_EQ(PassZeros(d, kBytes, 977), flipped);
  d.seed = 2;
  EXPECT_NE(PassZeros(d, kBytes, 4096), flipped);

  LineSimDirection bursts;
  bursts.burst_every = 16384;
  const std::vector<size_t> runs = Runs(PassZeros(bursts, kBytes, 4096));
  EXPECT_NEAR(static_cast<double>(runs.size()), static_cast<double>(kBytes) / 16384, 0.15 * kBytes / 16384);
  for (size_t r : runs) EXPECT_LE(r, bursts.burst_max);
  // Noisy for the first stretch only.
  bursts.noisy_for = kBytes / 4;
  const std::vector<uint8_t> early = PassZeros(bursts, kBytes, 4096);
  for (size_t i = kBytes / 4; i < kBytes; ++i) ASSERT_EQ(early[i], 0) << i;
  EXPECT_FALSE(Runs(early).empty());
}

TEST(LineNoise, LostAndEatenBytesAreLeftOut) {
  LineSimDirection d;
  d.eat_first = 100;
  d.drop_every = 1000;
  const std::vector<uint8_t> out = PassZeros(d, 100100, 333);
  EXPECT_NEAR(static_cast<double>(out.size()), 100000 - 100, 20);
}

}  // namespace
