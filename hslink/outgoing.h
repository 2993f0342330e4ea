// The sending half of the file layer: the listed files go out one after
// another as file, data..., end messages, without waiting for the other
// side; each is settled by the result that comes back.
//
// The receiver may answer a file's offer with a resume message: it holds the
// file's first bytes (all of them, when it stored the file at an earlier
// call). This side checks those bytes against its own file and sends a from
// message — data goes on where the receiver's part ends, or from the start
// when the part is not a prefix of this file — and then the rest of the
// file and its end again. A file whose end went out already is sent again
// after the file in motion. A large file waits for that answer before any of
// its data goes, so that little is sent twice.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hslink/files.h"
#include "hslink/wire.h"

namespace hslink {

class OutgoingFiles {
 public:
  explicit OutgoingFiles(std::vector<SendItem> items);
  ~OutgoingFiles();
  OutgoingFiles(const OutgoingFiles&) = delete;
  OutgoingFiles& operator=(const OutgoingFiles&) = delete;

  ReportFn on_report;
  StartFn on_start;
  // The other side answers offers with resume messages (a large file waits
  // for that answer before its data).
  bool peer_resumes = false;
  // The other side takes the compact file, data and end messages.
  bool peer_compact = false;

  // Appends messages to the payload while they fit; the CRC of each data
  // message's bytes goes to `data_crcs`. True when any was added.
  bool Fill(FramePayload& pl, std::vector<uint32_t>& data_crcs, double now);
  void OnResult(uint32_t id, uint8_t code, double now);
  void OnResume(const ResumeMsg& m);
  // The frame that announces file `id` has begun to go out: its time runs
  // from here.
  void FirstOnLine(uint32_t id, double now);
  // The transfer ends: every file without a result is reported with `status`.
  void Cut(char status, const std::string& why, double now);

  // Something is waiting to go into a frame.
  bool HasMore() const;
  // Every file has its result and `done` has gone into a frame.
  bool Settled() const;
  bool AllOk() const { return all_ok_; }
  // The oldest file still without a result that has begun, with how much of
  // it is acknowledged, given the newest acknowledged data (file `acked_id`
  // up to byte `acked_end`).
  Motion Progress(uint32_t acked_id, uint64_t acked_end) const;
  size_t size() const { return out_.size(); }

 private:
  struct OutFile {
    SendItem item;
    uint32_t id = 0;
    int fd = -1;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t pos = 0;     // next byte to send
    uint32_t crc = 0;     // of the bytes before pos
    uint64_t moved = 0;   // data bytes put on the line
    double started = 0;
    enum State { kWaiting, kSending, kEnded, kClosed } state = kWaiting;
    bool awaiting = false;  // its data waits for the receiver's resume message
    bool from_due = false;  // a from message goes before its next data
    bool resumed = false;   // a resume was answered (once per file, and
    bool restarted = false; // once more when the receiver takes it from the start)
    bool has_proof = false; // the from message proves the receiver's part
    Proof proof{};
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool Announce(OutFile& f, FramePayload& pl, double now);
  bool PutData(size_t index, FramePayload& pl, std::vector<uint32_t>& data_crcs, double now);
  // Up to `n` bytes of file `index` from `pos` on, from the read-ahead:
  // `*got` of them (fewer at the file's end); nullptr with errno on a read error.
  const uint8_t* Read(size_t index, uint64_t pos, size_t n, size_t* got);
  void Report(OutFile& f, char status, const std::string& reason, double now);
  void Close(OutFile& f);

  std::vector<OutFile> out_;
  // Files are read in large pieces whatever the frames' size: the piece
  // of file `ahead_file_` from byte `ahead_at_` on.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_file_ = kNone;
  uint64_t ahead_at_ = 0;
  size_t ahead_len_ = 0;
  size_t next_ = 0;           // next file to announce
  size_t streaming_ = kNone;  // the file whose messages go out now
  std::deque<size_t> again_;  // resumed files whose end went out already
  mutable size_t first_open_ = 0;  // files before it all have results (for Progress)
  uint32_t results_pending_ = 0;
  bool done_queued_ = false;
  bool all_ok_ = true;
};

}  // namespace hslink
