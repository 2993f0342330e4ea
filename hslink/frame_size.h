// The payload of data frames that fits the line's damage. A frame whose
// bits meet one error is lost whole and sent again, so on a noisy line
// smaller frames carry more: with an error rate e per bit and h bytes of
// framing, a payload of b bytes carries b/(b+h) * (1-e)^(8(b+h)) of the
// line, most at b = (sqrt(h^2 + h/(2e)) - h) / 2.
//
// The rate is estimated from the fate of this side's frames: each copy sent
// either arrived or was lost. Lost copies shrink the payload at once; on a
// clean stretch it grows back a little with every frame that arrives. The
// first frames are small and grow fast until something is lost: a first
// frame of the -s block would hardly ever cross a very noisy line. Until the
// fate of a frame of the first size is known they grow with every frame
// that goes out after the first few as well: on a line that buffers much
// the first news takes minutes, and a fast line takes many frames before
// the first ack is back. Then a frame is at most a share of the bytes in
// flight, so a line that holds little does not wait for the news of frames
// grown to the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hslink {

class FrameSizer {
 public:
  // `overhead`: the bytes a data frame carries beyond its file data.
  explicit FrameSizer(size_t overhead) : overhead_(static_cast<double>(overhead)) {}

  // A copy of `frame_bytes` (header and all) arrived, or was lost.
  void Arrived(size_t frame_bytes);
  void Lost(size_t frame_bytes);
  // A new frame went out; `in_flight`: the bytes of the frames made and not
  // yet acknowledged.
  void Went(size_t in_flight);

  // The payload to use now, at most `ceiling` (what the line's speed and the
  // other side allow) and never below the least worth framing.
  size_t Payload(size_t ceiling) const;
  // The estimated bit error rate (0: no loss seen lately).
  double ErrorRate() const;
  // Whether a frame of `frame_bytes` that goes again costs fewer bytes on
  // the line, at the estimated rate, as `parts` frames of `part_bytes` each
  // (their framing included): the receiver keeps the parts that came, but a
  // set that does not complete goes again whole, so a frame only a little
  // too large is cheaper whole.
  bool PartsPay(size_t frame_bytes, size_t parts, size_t part_bytes) const;

  static constexpr size_t kLeastPayload = 128;
  static constexpr size_t kFirstPayload = 512;

 private:
  void Note(size_t frame_bytes, bool lost);
  double Best() const;  // the payload for the estimated rate

  double overhead_;
  double lost_share_ = 0;  // of the copies whose fate was learnt lately
  double mean_bits_ = 0;   // their mean size
  uint64_t copies_ = 0;     // whose fate was learnt
  uint64_t went_ = 0;       // new frames sent
  uint64_t sized_copies_ = 0;  // copies of at least kFirstPayload whose fate was learnt
  // The payload in use: a first frame that a noisy line can still carry,
  // grown quickly while nothing is lost.
  double current_ = kFirstPayload;
};

}  // namespace hslink
