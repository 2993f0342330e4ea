#include "hslink/frame_size.h"

#include <algorithm>
#include <cmath>

namespace hslink {

namespace {

// Weight of the newest copy in the estimate: about the last 64 copies count.
constexpr double kWeight = 1.0 / 64;
// On a clean stretch the payload grows by this much for each copy that
// arrives; faster before the first loss, on a line that may be clean.
constexpr double kGrowth = 1.125;
constexpr double kFirstGrowth = 1.5;
// New frames that go out at the first payload; until the fate of a frame of
// at least that size is known, later ones grow as if they had arrived (news
// may take long; a frame of a few messages only says little of the line).
constexpr uint64_t kFramesBeforeNews = 2;
// ... and are at most this share of the bytes in flight: a line that holds
// few bytes brings the news soon, in the other side's frames, and a large
// frame lost before it goes again only rounds of those frames later; a line
// that buffers much holds many bytes, so its frames still reach the block.
constexpr double kShareOfFlight = 0.25;
constexpr double kBitsPerByte = 8;
constexpr double kMostLostShare = 0.999;  // keeps the logarithm finite
// The sum of the sets a frame in parts takes ends here (terms this small,
// or this many sets, change nothing).
constexpr double kSetsPrecision = 1e-4;
constexpr int kMostSets = 1000;

}  // namespace

void FrameSizer::Note(size_t frame_bytes, bool lost) {
  const double bits = kBitsPerByte * static_cast<double>(frame_bytes);
  // Until there are enough copies for the weight, a plain mean: a slow
  // line's whole call may be fewer copies than that.
  ++copies_;
  if (frame_bytes >= kFirstPayload) ++sized_copies_;
  const double w = std::max(kWeight, 1.0 / static_cast<double>(copies_));
  mean_bits_ += w * (bits - mean_bits_);
  lost_share_ += w * ((lost ? 1.0 : 0.0) - lost_share_);
}

void FrameSizer::Arrived(size_t frame_bytes) {
  Note(frame_bytes, false);
  current_ = std::min(Best(), current_ * (lost_share_ > 0 ? kGrowth : kFirstGrowth));
}

void FrameSizer::Went(size_t in_flight) {
  if (sized_copies_ == 0 && ++went_ > kFramesBeforeNews) {
    const double by_flight = std::max(static_cast<double>(kFirstPayload), kShareOfFlight * static_cast<double>(in_flight));
    current_ = std::min({Best(), current_ * kFirstGrowth, by_flight});
  }
}

void FrameSizer::Lost(size_t frame_bytes) {
  Note(frame_bytes, true);
  current_ = std::min(current_, Best());
}

double FrameSizer::ErrorRate() const {
  if (copies_ == 0 || lost_share_ <= 0) return 0;
  // A copy of n bits arrives with (1-e)^n: the share lost tells e.
  return 1 - std::pow(1 - std::min(lost_share_, kMostLostShare), 1 / mean_bits_);
}

bool FrameSizer::PartsPay(size_t frame_bytes, size_t parts, size_t part_bytes) const {
  const double e = ErrorRate();
  if (e <= 0 || parts < 2) return false;
  // Copies until one arrives: 1/p for the whole frame; for the parts, the
  // sets until each part has come once, the sum over j of P(one still
  // missing after j sets).
  const double whole = std::pow(1 - e, kBitsPerByte * static_cast<double>(frame_bytes));
  const double part_lost = 1 - std::pow(1 - e, kBitsPerByte * static_cast<double>(part_bytes));
  double sets = 0, missing = 1;  // missing: a given part is after j sets
  for (int j = 0; j < kMostSets; ++j) {
    const double more = 1 - std::pow(1 - missing, static_cast<double>(parts));
    if (more < kSetsPrecision) break;
    sets += more;
    missing *= part_lost;
  }
  return sets * static_cast<double>(parts * part_bytes) < static_cast<double>(frame_bytes) / whole;
}

double FrameSizer::Best() const {
  const double e = ErrorRate();
  if (e <= 0) return 1e18;
  const double h = overhead_;
  return (std::sqrt(h * h + h / (2 * e)) - h) / 2;
}

size_t FrameSizer::Payload(size_t ceiling) const {
  const double b = std::clamp(current_, static_cast<double>(kLeastPayload), static_cast<double>(ceiling));
  return std::max<size_t>(std::min(ceiling, kLeastPayload), static_cast<size_t>(b));
}

}  // namespace hslink
