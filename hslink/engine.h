// The transfer itself: start-up exchange, a sliding window with selective
// acknowledgement in each direction, the files going out and coming in, and
// the end. The engine does no waiting and reads no clock: the caller feeds it
// bytes and the time, and asks it for bytes to send and when to call again.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hslink/estimator.h"
#include "hslink/files.h"
#include "hslink/frame_size.h"
#include "hslink/incoming.h"
#include "hslink/outgoing.h"
#include "hslink/store.h"
#include "hslink/wire.h"

namespace hslink {

struct EngineConfig {
  // The data block of a frame on a slow line (-s); frames grow with the
  // line's speed.
  uint32_t block = 4096;
  uint32_t window = 8u << 20;      // bytes this side holds for the other
  double start_limit = 30;         // seconds to find the other side
  double idle_limit = 60;          // seconds without a sound frame
  double stall_limit = 300;        // seconds without any progress
  double bye_limit = 5;            // seconds to wait for the other side's goodbye
  double hello_interval = 0.5;     // seconds between hellos until the other side answers
  double keepalive = 2;            // seconds of a silent line before an acknowledgement goes anyway
  double line_rate = 240;          // bytes/s the port takes, until the line's own rate is measured
  uint32_t nonce = 0;              // 0: picked at random
  // The version announced; a side speaks the lower of the two (an older
  // one only for meeting older sides in tests).
  uint8_t version = kProtocolVersion;
};

class Engine {
 public:
  Engine(EngineConfig cfg, std::vector<SendItem> outgoing, ReceiveStore* store);
  ~Engine();

  ReportFn on_report;  // called once per file
  StartFn on_start;    // a file begins

  void Start(double now);
  // Bytes from the line.
  uint8_t* InputSpace(size_t n);
  void InputCommitted(size_t n, double now);
  void Input(const uint8_t* p, size_t n, double now);
  // The line is gone (end of file or an error on it).
  void LineLost(double now, const std::string& why);
  // Stop now at this side's wish (a signal).
  void Abort(double now, const std::string& why);
  // Finished jobs of the receive store are ready.
  void StoreReady(double now);
  // Timers.
  void Tick(double now);

  // Bytes to send: fills `iov` with at most `max_iov` pieces and about
  // `max_bytes`; returns the count of pieces. Then call Sent() with the
  // bytes the line took (possibly fewer).
  size_t Gather(iovec* iov, size_t max_iov, size_t max_bytes, double now);
  void Sent(size_t n, double now);
  bool WantsWrite() const;
  // When Tick() should be called at the latest.
  double NextDeadline() const;
  // Bytes/s the line carries, as measured so far.
  double LineRate() const { return line_.Rate(); }

  bool Finished() const { return phase_ == Phase::kDone; }
  bool Connected() const { return connected_; }
  bool Lost() const { return lost_; }
  bool AllOk() const { return all_ok_ && out_files_.AllOk() && in_files_.AllOk(); }
  std::string EndReason() const { return end_reason_; }
  Motion Outgoing() const;
  Motion Incoming() const;

  // Counters for tests and the benchmark.
  struct Stats {
    uint64_t frames_sent = 0, frames_resent = 0, frames_received = 0, bad_frames = 0;
    uint64_t garbage_bytes = 0, bytes_sent = 0, bytes_received = 0, timeouts = 0;
    uint64_t parts_sent = 0;    // part frames of frames sent again in parts
    uint64_t duplicates = 0;    // sound data frames that had arrived before
    size_t frame_payload = 0;   // the payload of a data frame now
    double error_rate = 0;      // the line's bit error rate as estimated now
  };
  Stats stats() const;

 private:
  enum class Phase { kStart, kUp, kClosing, kDone };
  // The most frames in flight, and held out of order, at once.
  static constexpr size_t kMaxFramesInFlight = 16384;
  // The time of what has not happened yet: long before any time given.
  static constexpr double kLongAgo = -1e9;
  struct OutFrame {
    uint32_t seq = 0;
    std::vector<uint8_t> bytes;
    double sent_at = 0;
    uint64_t order = 0;        // when its first byte last went out; 0: never
    uint64_t first_order = 0;  // when its first byte first went out
    size_t ahead = 0;          // bytes in flight when it last went out, itself included
    // The files it carries: the first one it announces (0: none), and the
    // file and end offset of its last data.
    uint32_t announces = 0;
    uint32_t data_id = 0;
    uint64_t data_end = 0;
    uint64_t data_bytes = 0;   // file bytes in it
    int tx = 0;
    bool sacked = false;
    bool queued = false;  // waiting in txq_
    // Every copy before the last is known lost (none went after a time-out),
    // so an arrival is the last copy's.
    bool copy_known = true;
    // A copy sent again in parts, when the frame is larger than the line's
    // damage allows now (to a side of version 4 or later): its part frames,
    // and how many of them have gone.
    std::vector<std::vector<uint8_t>> parts;
    size_t parts_sent = 0;
  };
  void OnFrame(const FrameReader::Frame& f, double now);
  void OnHello(const Hello& h, double now);
  void GoUp(double now);
  bool SawSeq(uint32_t seq);
  void OnAck(uint32_t ack, uint32_t sack, double now);
  // What one acknowledgement settles: the last way-back sample it gave (-1:
  // none) and the bytes it newly shows to have arrived.
  struct AckTally {
    double sample = -1;
    size_t delivered = 0;
  };
  bool TakeCumulative(uint32_t ack, double now, AckTally* tally);
  void TakeMarks(uint32_t ack, uint32_t sack, bool progress, double now, AckTally* tally);
  void FindLost(uint32_t ack, uint32_t sack);
  double TakeSample(const OutFrame& fr, double now);
  void QueueAgain(OutFrame* fr, bool known_lost);
  void OnData(uint32_t seq, const uint8_t* p, size_t n, const uint32_t* crcs, size_t ncrcs, double now);
  void OnPart(uint32_t seq, const uint8_t* p, size_t n, double now);
  void MakeParts(OutFrame* fr, size_t limit) const;
  bool PartsPay(const OutFrame& fr, size_t limit) const;
  void PutBegunPartsFirst();
  void OnDamageNews(uint32_t ack, const uint8_t* p, size_t n, double now);
  static size_t CopyBytes(const OutFrame& fr);
  static uint64_t ArrivedOrder(const OutFrame& fr);
  void CopyWent(OutFrame* fr, double now);
  bool Deliver(const uint8_t* p, size_t n, const uint32_t* crcs, size_t ncrcs, double now);
  bool OnMessage(uint8_t type, const uint8_t* p, size_t n, uint32_t data_crc, double now);
  void QueueMsg(uint8_t type, const std::vector<uint8_t>& body);
  bool MakeFrame(double now);
  size_t FrameLimit() const;
  size_t BuildAhead() const;
  void CheckFinished(double now);
  void End(bool lost, const std::string& why, double now);
  uint32_t SackBits() const;
  void QueueCtrl(uint8_t type, const std::vector<uint8_t>& payload);
  void QueueAck();
  size_t InFlightBytes() const { return inflight_bytes_; }
  double Rto(const OutFrame& fr) const;
  void MeasureRate(size_t delivered, double now);
  double QuietSince() const;
  void NoteFrameContents(OutFrame* fr) const;

  EngineConfig cfg_;
  Phase phase_ = Phase::kStart;
  bool connected_ = false;
  bool lost_ = false;
  bool all_ok_ = true;
  std::string end_reason_;
  double start_time_ = 0;
  double last_hello_ = kLongAgo;
  double last_now_ = 0;  // the time of the last Tick()
  double last_heard_ = 0;
  double last_progress_ = 0;
  double last_sent_ = 0;
  double line_busy_until_ = 0;  // when the bytes handed to the line have gone out, at its rate
  double closing_since_ = 0;
  double last_bye_ = kLongAgo;
  uint32_t peer_nonce_ = 0;
  bool peer_saw_us_ = false;
  bool hello_due_ = true;
  // What the other side is taken to accept until its hello says.
  uint32_t peer_max_payload_ = 4096;
  uint32_t peer_window_ = 1u << 20;
  bool peer_bye_ = false;
  bool bye_sent_ = false;

  FrameReader reader_;
  double pending_since_ = 0;  // when the first byte not yet framed arrived
  double frame_began_ = 0;    // when the first byte of the frame at hand arrived

  // Sending side of the window.
  std::deque<OutFrame> unacked_;  // by seq, oldest first
  std::deque<uint32_t> txq_;      // seqs to (re)send, in order
  uint32_t next_seq_ = 0;
  uint64_t order_ = 0;
  uint64_t delivered_order_ = 0;  // newest send order known to have arrived
  size_t inflight_bytes_ = 0;
  size_t sacked_bytes_ = 0;  // of those, in frames the other side holds already
  size_t peer_frame_bytes_ = 0;  // the other side's largest data frame of late
  FrameSizer sizer_{kHeaderSize + kCrcSize + kDataMsgOverhead};
  // The line's rate and the acknowledgements' way back.
  LineEstimator line_;
  // What the other side has acknowledged of the files: for the progress line.
  uint32_t acked_id_ = 0;
  uint64_t acked_end_ = 0;
  uint64_t acked_data_ = 0;
  uint64_t stored_data_ = 0;  // file bytes received in order, all files
  double last_ack_advance_ = 0;  // when an acknowledgement last covered something new
  int backoff_ = 0;
  std::vector<uint8_t> ctrl_;      // an unsequenced frame waiting to go
  std::vector<uint8_t> partial_;   // a copy of the frame being written, if its start went out
  size_t partial_off_ = 0;
  // Pieces handed out by the last Gather(), to account in Sent().
  struct Piece {
    enum Kind {
      kPartial,  // the rest of a frame whose start went out
      kCtrl,     // the unsequenced frame in ctrl_
      kFrame,    // data frame `seq`
      kPart,     // part `part` of data frame `seq` sent again
    } kind;
    uint32_t seq;
    size_t len;
    size_t part = 0;
  };
  std::vector<Piece> gathered_;
  std::vector<uint8_t> msgs_;      // small messages waiting for a frame

  // Receiving side of the window.
  uint32_t expected_ = 0;
  uint32_t next_unseen_ = 0;  // after the newest frame whose header came sound
  // A frame that came after a gap: its payload and the CRCs of its data
  // messages, taken when it arrived.
  struct HeldFrame {
    std::vector<uint8_t> payload;
    std::vector<uint32_t> data_crcs;
    size_t Size() const { return payload.size() + data_crcs.size() * sizeof(uint32_t); }
  };
  std::map<uint32_t, HeldFrame> held_;
  size_t held_bytes_ = 0;
  // Frames coming in parts: the payload so far and which of its bytes came.
  struct Assembly {
    std::vector<uint8_t> payload;
    std::vector<bool> have;
    size_t got = 0;
  };
  std::map<uint32_t, Assembly> parts_;
  size_t parts_bytes_ = 0;
  bool peer_parts_ = false;  // the other side takes frames in parts
  bool ack_due_ = false;
  bool nak_due_ = false;  // the frame awaited came damaged
  bool ack_urgent_ = false;  // damage or a gap: an acknowledgement goes ahead of data
  // Frames that arrived damaged, not yet told: their seq and the copy that came.
  struct Damaged {
    uint32_t seq;
    uint8_t copy;
  };
  std::deque<Damaged> damage_news_;

  OutgoingFiles out_files_;
  IncomingFiles in_files_;
  bool peer_done_ = false;

  std::vector<uint32_t> frame_crcs_;  // CRCs of the data in the frame being built

  Stats stats_;
};

}  // namespace hslink
