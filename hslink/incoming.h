// The receiving half of the file layer: the other side's files arrive one
// after another as file, data..., end messages and go into the receive store.
//
// When a file is offered that this side holds already, wholly (the record)
// or in part (a partial left by a cut call), the offer is answered with a
// resume message naming how much is held and its CRC; the file waits until
// the sender's from message says where its data goes on (there, or from the
// start again). Data that comes meanwhile belongs to the sender's first
// guess and is dropped. Other files may arrive while one waits.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "hslink/files.h"
#include "hslink/store.h"
#include "hslink/wire.h"

namespace hslink {

class IncomingFiles {
 public:
  IncomingFiles(ReceiveStore* store, SendMsgFn send);
  ~IncomingFiles();  // what is still arriving stays as a partial
  IncomingFiles(const IncomingFiles&) = delete;
  IncomingFiles& operator=(const IncomingFiles&) = delete;

  ReportFn on_report;  // once per file that ends here (not for one stored before)
  StartFn on_start;
  // The other side answers resume messages; without it every offer starts afresh.
  bool peer_resumes = false;
  // It proves what a resume relies on, and knows the result that refuses a
  // file for want of room (both came with one version); without it a
  // partial is never resumed (only a file stored whole at an earlier call
  // is recognised), and a file without room is refused as one that failed.
  bool peer_proves = false;

  // One message of the other side's stream. False: a protocol error.
  bool OnFile(const FileMsg& m, double now);
  // `n` file bytes at `p`, whose CRC-32 is `data_crc`.
  bool OnData(const DataHead& h, const uint8_t* p, size_t n, uint32_t data_crc, double now);
  bool OnEnd(const EndMsg& m, double now);
  bool OnSkip(const SkipMsg& m, double now);
  bool OnFrom(const FromMsg& m, double now);
  // When the first byte of the frame whose messages come next arrived: a
  // file's time runs from there.
  void FrameBegan(double t) { frame_began_ = t; }
  // Finished jobs of the store are ready: report them and send their results.
  void StoreReady();
  // The transfer ends with files still arriving: each is reported with
  // `status` and kept as a partial where it can be resumed.
  void Cut(char status, const std::string& why, double now);

  // A file is arriving, waiting for the sender's answer, or being stored. A
  // file refused or failed has had its result: the sender may send no more
  // of it (one that waits for our answer never does).
  bool Busy() const { return (current_.active && !current_.skipping) || !parked_.empty() || !finishing_.empty(); }
  bool AllOk() const { return all_ok_; }
  Motion Current() const;

 private:
  struct InFile {
    bool active = false;
    bool skipping = false;   // refused or failed: its data is dropped
    bool stored = false;     // the record holds it: nothing to write
    uint32_t id = 0;
    FileIdentity identity;
    std::string name;        // safe 8.3 name (for a stored one: the name it got)
    uint64_t pos = 0;        // bytes held
    uint32_t crc = 0;        // of those bytes
    uint64_t offered = 0;    // what the resume message said is held
    uint32_t offered_crc = 0;
    bool proving = false;    // the offer of a part carries `challenge`
    Challenge challenge{};
    Proof expected{};        // the sender's answer that proves the part
    uint64_t moved = 0;      // bytes that came over the line
    double started = 0;
    ReceiveStore::Temp temp;  // on the disk, or held in memory as the store decides
  };

  void Report(const InFile& f, char status, const std::string& reason, double now);
  // Ends the current file short: reported, its partial kept or removed.
  void Fail(char status, const std::string& reason, bool keep, double now);
  void SendResult(uint32_t id, uint8_t code, const std::string& name);
  // `f` cannot be received: reported, its temporary file (if any) removed,
  // the sender told with `code`; its data is dropped.
  void Refuse(InFile f, uint8_t code, const std::string& reason, double now);
  void Offer(InFile f);
  // Whether the disk has room for the rest of `f` after `held` bytes; when
  // not, `f` is refused (the sender keeps it) and false returned.
  bool RoomFor(InFile* f, uint64_t held, double now);

  ReceiveStore* store_;
  SendMsgFn send_;
  bool all_ok_ = true;
  double frame_began_ = 0;
  InFile current_;
  std::map<uint32_t, InFile> parked_;  // resume offered, awaiting the sender's from
  std::map<uint32_t, std::pair<InFile, double>> finishing_;  // handed to the store; when its end came
};

}  // namespace hslink
