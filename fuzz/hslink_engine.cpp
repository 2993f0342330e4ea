// The transfer program's receive state machine: an Engine with a receive
// store and two files to send, fed what the input makes of the other side.
// Frames need sound CRCs to get anywhere, so the input is a list of actions
// and the frames are built here from the fields it gives. Each action is a
// kind byte (taken modulo 11) and a flags byte, then its fields:
//   0 raw bytes          1 a hello            2 a data frame of messages
//   3 an acknowledgement 4 a goodbye          5 the last frame, one byte changed
//   6 time passes        7 the line slows     8 the line is lost
//   9 the store is asked 10 the last frame again
// File, data and end messages follow a model of the file being sent, so the
// engine sees sound files too (unless the input asks for a wrong offset,
// size or CRC). What the engine has to send is taken after each action, as
// much of it as the line takes.
//
// Beyond not crashing: a file reported received lies under a valid 8.3 name
// with exactly the bytes of a file the other side completed; files that were
// in the directory before are untouched; no temporary file is left behind.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fuzz_machine.h"
#include "hslink/engine.h"
#include "hslink/store.h"
#include "hslink/wire.h"
#include "machine/dos/dos.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOurNonce = 0x5EED0001;
constexpr uint32_t kPeerNonce = 0xFA110002;
constexpr size_t kMaxActions = 2048;

// Reads the input; past its end every value is 0 and done() is true.
struct Input {
  const uint8_t* p;
  size_t n;
  bool done() const { return n == 0; }
  uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  std::string Bytes(size_t max) {
    size_t len = std::min<size_t>({U8(), max, n});
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  std::string Block(size_t len) {
    len = std::min(len, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// The file the other side is sending, as far as it has gone.
struct SentFile {
  uint32_t id = 0;
  uint64_t pos = 0;
  uint32_t crc = 0;
  std::string bytes;
};

struct Peer {
  uint32_t next_seq = 0;     // our next data frame's sequence number
  uint32_t engine_next = 0;  // one past the engine's highest data frame seen
  SentFile file;
  std::multiset<std::string> completed;  // contents of files ended soundly
  std::vector<uint8_t> last_frame;
  hslink::FrameReader engine_out;
};

void Acks(Input& in, bool all, uint32_t* ack, uint32_t* sack, const Peer& peer) {
  if (all) {
    *ack = peer.engine_next;
    *sack = 0;
  } else {
    *ack = in.U32();
    *sack = in.U32();
  }
}

std::vector<uint8_t> DataPayload(Input& in, Peer& peer) {
  std::vector<uint8_t> pl;
  const int messages = in.U8() % 8;
  for (int m = 0; m < messages && pl.size() < 60000; ++m) {
    const uint8_t kind = in.U8();
    switch (kind % 8) {
      case 0: {  // a file begins
        peer.file = SentFile{};
        peer.file.id = in.U8();
        hslink::FileMsg file;
        file.id = peer.file.id;
        file.size = in.U16();
        file.mtime = in.U32();
        file.name = in.Bytes(40);
        hslink::PutFileMsg(pl, file, false);
        break;
      }
      case 1: {  // its bytes
        const std::string data = in.Block(in.U16() % 3000);
        const bool wrong_offset = kind & 0x80;
        const hslink::DataHead head{peer.file.id, wrong_offset ? peer.file.pos + 1 : peer.file.pos};
        const size_t at = pl.size();
        pl.resize(at + hslink::DataHeadSize(head, false));
        hslink::PutDataHead(pl.data() + at, head, data.size(), false);
        pl.insert(pl.end(), data.begin(), data.end());
        peer.file.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size(), peer.file.crc);
        peer.file.pos += data.size();
        peer.file.bytes += data;
        break;
      }
      case 2: {  // its end
        const bool wrong = kind & 0x80;
        hslink::PutEndMsg(pl, {peer.file.id, peer.file.pos, wrong ? peer.file.crc ^ 1 : peer.file.crc}, false);
        if (!wrong) peer.completed.insert(peer.file.bytes);
        break;
      }
      case 3:
        hslink::AppendMsg(pl, hslink::kMsgSkip, hslink::SkipBody({peer.file.id}));
        break;
      case 4:
        hslink::AppendMsg(pl, hslink::kMsgDone, {});
        break;
      case 5: {  // what became of one of the engine's files
        hslink::ResultMsg result;
        result.id = in.U8() % 4;
        result.code = in.U8() % 5;
        result.name = in.Bytes(20);
        hslink::AppendMsg(pl, hslink::kMsgResult, hslink::ResultBody(result));
        break;
      }
      case 6: {  // any message
        const uint8_t type = in.U8();
        const std::string b = in.Bytes(255);
        hslink::AppendMsg(pl, type, std::vector<uint8_t>(b.begin(), b.end()));
        break;
      }
      default: {  // bytes that break the message framing
        const std::string b = in.Bytes(8);
        pl.insert(pl.end(), b.begin(), b.end());
        break;
      }
    }
  }
  return pl;
}

// Takes everything the engine wants to send (or part of it) and notes the
// sequence numbers of its data frames.
void TakeOutput(hslink::Engine& engine, Peer& peer, double now, size_t limit) {
  iovec iov[64];
  for (int round = 0; round < 8; ++round) {
    const size_t cnt = engine.Gather(iov, 64, 256 * 1024, now);
    if (cnt == 0) return;
    size_t total = 0;
    for (size_t i = 0; i < cnt; ++i) total += iov[i].iov_len;
    size_t take = std::min(total, limit);
    size_t left = take;
    for (size_t i = 0; i < cnt && left > 0; ++i) {
      const size_t k = std::min(left, iov[i].iov_len);
      peer.engine_out.Feed(static_cast<const uint8_t*>(iov[i].iov_base), k);
      left -= k;
    }
    engine.Sent(take, now);
    hslink::FrameReader::Frame f;
    while (peer.engine_out.Next(&f)) {
      FUZZ_CHECK(f.payload_ok);  // what the engine sends is always sound
      if (f.header.type == hslink::kFrameData && static_cast<int32_t>(f.header.seq + 1 - peer.engine_next) > 0)
        peer.engine_next = f.header.seq + 1;
    }
    if (take < total) return;
  }
}

std::string FileBytes(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
  std::fclose(f);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, std::min<size_t>(size, 64 * 1024)};
  const uint8_t setup = in.U8();

  fuzz::BeginRun();
  const std::string dir = fuzz::HostPath("MAILWORK");
  // Already in the receive directory: never to be replaced.
  const std::map<std::string, std::string> before = {{"NODELIST.ZIP", "old nodelist"},
                                                     {"G0001045.123", "old packet"}};
  for (const auto& [name, content] : before) fuzz::WriteHostFile("MAILWORK/" + name, content);
  fuzz::WriteHostFile("MAILOUT/G0017077.123", std::string(3000, 'p'));
  fuzz::WriteHostFile("MAILOUT/README.TXT", std::string(100, 'r'));
  std::vector<hslink::SendItem> outgoing = {
      {"C:\\MAILOUT\\G0017077.123", fuzz::HostPath("MAILOUT/G0017077.123"), "G0017077.123"},
      {"C:\\MAILOUT\\README.TXT", fuzz::HostPath("MAILOUT/README.TXT"), "README.TXT"},
      {"C:\\MAILOUT\\GONE.TXT", "", "GONE.TXT"},
  };

  std::vector<hslink::FileReport> reports;
  {
    hslink::ReceiveStore store(dir, setup & 1, false);
    std::string error;
    FUZZ_CHECK(store.Open(&error, 0, nullptr));
    hslink::EngineConfig cfg;
    cfg.nonce = kOurNonce;
    cfg.block = 128u << (setup >> 1 & 7);
    cfg.window = 64 * 1024;
    hslink::Engine engine(cfg, std::move(outgoing), &store);
    engine.on_report = [&reports](const hslink::FileReport& r) { reports.push_back(r); };
    Peer peer;
    double now = 0;
    engine.Start(now);
    TakeOutput(engine, peer, now, SIZE_MAX);
    size_t room = SIZE_MAX;

    for (size_t action = 0; action < kMaxActions && !in.done(); ++action) {
      const uint8_t kind = in.U8() % 11;
      const uint8_t flags = in.U8();
      std::vector<uint8_t> frame;
      hslink::FrameHeader h;
      switch (kind) {
        case 0: {
          const std::string raw = in.Bytes(255);
          engine.Input(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), now);
          break;
        }
        case 1: {
          hslink::Hello hello;
          hello.version = (flags & 0x80) ? in.U8() : hslink::kProtocolVersion;
          hello.nonce = (flags & 0x40) ? in.U32() : kPeerNonce;
          hello.peer_nonce = (flags & 0x20) ? in.U32() : kOurNonce;
          hello.max_payload = in.U16();
          hello.window = in.U32();
          std::vector<uint8_t> p = hslink::EncodeHello(hello);
          if (flags & 0x10) p[1] |= 1;  // the sender is up
          if (flags & 0x08) p.resize(in.U8() % p.size());
          h.type = hslink::kFrameHello;
          frame = hslink::EncodeFrame(h, p.data(), p.size());
          break;
        }
        case 2: {
          h.type = hslink::kFrameData;
          h.seq = (flags & 0x80) ? in.U32() : peer.next_seq++;
          Acks(in, !(flags & 0x40), &h.ack, &h.sack, peer);
          std::vector<uint8_t> p = DataPayload(in, peer);
          frame = hslink::EncodeFrame(h, p.data(), p.size());
          break;
        }
        case 3:
          h.type = hslink::kFrameAck;
          Acks(in, !(flags & 0x40), &h.ack, &h.sack, peer);
          frame = hslink::EncodeFrame(h, nullptr, 0);
          break;
        case 4:
          h.type = hslink::kFrameBye;
          Acks(in, true, &h.ack, &h.sack, peer);
          frame = hslink::EncodeFrame(h, nullptr, 0);
          break;
        case 5:
          if (!peer.last_frame.empty()) {
            frame = peer.last_frame;
            frame[in.U16() % frame.size()] ^= static_cast<uint8_t>(1 | in.U8());
          }
          break;
        case 6:
          now += in.U8() * 0.25;
          engine.Tick(now);
          break;
        case 7:  // the line now takes at most this much per turn (0: any amount)
          room = in.U16();
          if (room == 0) room = SIZE_MAX;
          break;
        case 8:
          engine.LineLost(now, "the fuzzer cut the line");
          break;
        case 9:
          engine.StoreReady(now);
          break;
        default:
          frame = peer.last_frame;
          break;
      }
      if (!frame.empty()) {
        // Sometimes in two pieces, as a line delivers them.
        const size_t cut = (flags & 0x04) ? frame.size() / 2 : frame.size();
        engine.Input(frame.data(), cut, now);
        if (cut < frame.size()) engine.Input(frame.data() + cut, frame.size() - cut, now);
        if (kind != 5) peer.last_frame = std::move(frame);
      }
      TakeOutput(engine, peer, now, room);
    }
    // The other side falls silent: every limit runs out.
    for (int i = 0; i < 12 && !engine.Finished(); ++i) {
      now += 60;
      engine.Tick(now);
      TakeOutput(engine, peer, now, SIZE_MAX);
    }
    FUZZ_CHECK(engine.Finished());
    engine.StoreReady(now);

    for (const auto& r : reports) {
      FUZZ_CHECK(std::string("hHeElL").find(r.status) != std::string::npos);
      FUZZ_CHECK(r.outgoing == (r.status == 'h' || r.status == 'e' || r.status == 'l'));
      if (r.status != 'H') continue;
      FUZZ_CHECK(machine::dos::IsValid83(r.name));
      FUZZ_CHECK(before.count(r.name) == 0);
      FUZZ_CHECK(peer.completed.count(FileBytes(dir + "/" + r.name)) > 0);
    }
  }
  // After the engine: the old files as they were, no temporary file left but
  // the record and resumable partials.
  for (const auto& [name, content] : before) FUZZ_CHECK(FileBytes(dir + "/" + name) == content);
  // The hidden ones are in the state directory.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == machine::dos::kStateDirName) continue;
    FUZZ_CHECK(name[0] != '.');
    FUZZ_CHECK(machine::dos::IsValid83(name));
  }
  for (const auto& e : fs::directory_iterator(dir + "/" + machine::dos::kStateDirName, ec)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == hslink::kRecordName || name.rfind(hslink::kPartialPrefix, 0) == 0 ||
               name.rfind(hslink::kIdentityPrefix, 0) == 0);
  }
  fuzz::EndRun();
  return 0;
}
