// The receive directory at a transfer's start: what an earlier run left.
// A recorded file whose partial is whole gets its name and is reported as
// received; a recorded file whose partial is not what its entry says never
// got its name, so its entry is taken back and the partial stays for a resume.
#include "hslink/store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "hslink/wire.h"
#include "hslink/store_file.h"
#include "hslink/store_names.h"
#include "hslink_fixture.h"

namespace hslink_test {
namespace {

using hslink::FileIdentity;
using hslink::RecordEntry;
using hslink::ReceiveStore;

class StoreTest : public HslinkTest {
 protected:
  // Opens the partial of file `id`, which nothing of is held.
  static void BeginNew(ReceiveStore& store, const FileIdentity& id, ReceiveStore::Temp* t) {
    uint64_t held = 0;
    uint32_t held_crc = 0;
    ASSERT_EQ(store.Begin(id, t, &held, &held_crc), 0);
    ASSERT_EQ(held, 0u);
  }
  // Hands over `t`, which holds all of `data`, as job `n` and waits for the results.
  static std::vector<ReceiveStore::Done> FinishWhole(ReceiveStore& store, uint32_t n, const ReceiveStore::Temp& t,
                                                     const FileIdentity& id, const std::string& data) {
    ReceiveStore::Job job;
    job.id = n;
    job.temp = t;
    job.name = id.sent_name;
    job.identity = id;
    job.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    store.Finish(std::move(job));
    EXPECT_TRUE(store.Drain(30));
    return store.Collect();
  }

  // Writes the partial `content` for `id` and a record entry for the whole
  // file `whole`, as a run stopped between its entry and the rename leaves them.
  void LeaveRecorded(const FileIdentity& id, const std::string& content, const std::string& whole) {
    MakeDir("RECV");
    MakeDir("RECV/.palvo");
    WriteFile("RECV/.palvo/" + hslink::PartialName(id), content);
    ASSERT_EQ(hslink::WriteIdentity(Host("RECV/.palvo"), hslink::PartialName(id), id), 0);
    RecordEntry e;
    e.id = id;
    e.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
    e.stored_at = time(nullptr);
    e.temp = hslink::PartialName(id);
    e.name = "G0001002.100";
    WriteFile("RECV/.palvo/" + std::string(hslink::kRecordName), hslink::FormatRecordLine(e));
  }
};

// Other lines store packets of the same names into the shared directory
// while this one receives: a name refused because another line took it
// makes the directory be read again, so the names taken meanwhile are
// skipped at once rather than tried (and claimed) one refused rename at a time.
TEST_F(StoreTest, NamesTakenByOtherLinesMeanwhileAreSkippedAfterOneRefusal) {
  MakeDir("RECV");
  MakeDir("RECV/.palvo");
  const std::string claim = Host("claim");
  const int claim_fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(claim_fd, 0);
  hslink::NameIndex names(Host("RECV"), Host("RECV/.palvo"), true, claim_fd);
  std::vector<std::string> ours;
  ASSERT_EQ(names.ReadDir(&ours), 0);
  constexpr int kTakenMeanwhile = 40;
  for (int n = 1; n <= kTakenMeanwhile; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "G%04d077.123", n);
    WriteFile(std::string("RECV/") + name, "another line's");
  }
  WriteFile("RECV/.palvo/arrived", "this line's");
  const int fd = open(Host("RECV/.palvo/arrived").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  hslink::FileDone d = names.Name(1, "arrived", fd, "G0001077.123");

  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.name, "G0041077.123");
  EXPECT_EQ(ReadWholeFile(Host("RECV/G0041077.123")), "this line's");
  // The name tried first and the one it got.
  EXPECT_EQ(ReadWholeFile(claim), "G0001077.123\nG0041077.123\n");
  close(claim_fd);
}

TEST_F(StoreTest, ARecordedWholeFileIsNamedAtTheNextStart) {
  const std::string whole = Pattern(5000, 1);
  const FileIdentity id{"G0001002.100", whole.size(), 1700000000, "100/001"};
  LeaveRecorded(id, whole, whole);
  ReceiveStore store(Host("RECV"), true, false);
  std::string error;
  std::vector<ReceiveStore::Recovered> recovered;
  ASSERT_TRUE(store.Open(&error, time(nullptr), &recovered)) << error;
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].name, "G0001002.100");
  EXPECT_EQ(ReadWholeFile(Host("RECV/G0001002.100")), whole);
  EXPECT_EQ(ListDir(Host("RECV")), std::vector<std::string>{"G0001002.100"});
  RecordEntry found;
  EXPECT_TRUE(store.Stored(id, &found));
}

TEST_F(StoreTest, ARecordedFileThatDidNotReachTheDiskIsTakenBack) {
  const std::string whole = Pattern(5000, 2);
  const FileIdentity id{"G0001002.100", whole.size(), 1700000000, "100/001"};
  // The machine stopped while the batch was synced: the entry is on disk,
  // only part of the data is.
  LeaveRecorded(id, whole.substr(0, 3000), whole);
  {
    ReceiveStore store(Host("RECV"), true, false);
    std::string error;
    std::vector<ReceiveStore::Recovered> recovered;
    ASSERT_TRUE(store.Open(&error, time(nullptr), &recovered)) << error;
    EXPECT_TRUE(recovered.empty());
    RecordEntry found;
    EXPECT_FALSE(store.Stored(id, &found));
    EXPECT_EQ(ListDir(Host("RECV/.palvo")),
              (std::vector<std::string>{hslink::IdentityName(hslink::PartialName(id)), hslink::PartialName(id)}));
  }
  // And so it stays for the next run, which offers to resume the part.
  ReceiveStore again(Host("RECV"), true, false);
  std::string error;
  ASSERT_TRUE(again.Open(&error, time(nullptr), nullptr)) << error;
  RecordEntry found;
  EXPECT_FALSE(again.Stored(id, &found));
  ReceiveStore::Temp temp;
  uint64_t held = 0;
  uint32_t held_crc = 0;
  ASSERT_EQ(again.Begin(id, &temp, &held, &held_crc), 0);
  EXPECT_EQ(held, 3000u);
  again.Keep(&temp);
}

int64_t MTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Large files are synced on the worker while they arrive; the worker's own
// descriptors end with the file, also with one that is dropped midway.
TEST_F(StoreTest, FilesSyncedWhileArrivingAreNamedOrDroppedAndLeaveNoDescriptor) {
  MakeDir("RECV");
  const size_t before = OpenDescriptors();
  const std::string big = Pattern(5u << 20, 3), cut = Pattern(3u << 20, 4);
  const FileIdentity kept{"BIG.DAT", big.size(), 1700000000, "100/001"};
  const FileIdentity dropped{"CUT.DAT", cut.size(), 1700000000, "100/001"};
  {
    ReceiveStore store(Host("RECV"), true, true);
    std::string error;
    ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
    auto receive = [&](const FileIdentity& id, const std::string& data, size_t upto, ReceiveStore::Temp* t) {
      BeginNew(store, id, t);
      for (size_t at = 0; at < upto; at += 65536)
        ASSERT_EQ(store.Write(t, reinterpret_cast<const uint8_t*>(data.data()) + at, std::min<size_t>(65536, upto - at)),
                  0);
    };
    ReceiveStore::Temp whole, part;
    receive(kept, big, big.size(), &whole);
    receive(dropped, cut, cut.size() - 1000, &part);
    store.Discard(&part);
    const auto done = FinishWhole(store, 1, whole, kept, big);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadWholeFile(Host("RECV/BIG.DAT")), big);
  EXPECT_EQ(ListDir(Host("RECV")), std::vector<std::string>{"BIG.DAT"});
  EXPECT_NE(access(Host("RECV/.palvo/" + hslink::PartialName(dropped)).c_str(), F_OK), 0);
}

// Large pieces (a fast line's frames) are written in whole 64 KiB units of
// the file, small ones (a slow line's) at once with whatever is held back;
// nothing held back is lost when the file is kept for a resume or finished.
TEST_F(StoreTest, PiecesAreWrittenInWholeUnitsAndNothingHeldBackIsLost) {
  MakeDir("RECV");
  ReceiveStore store(Host("RECV"), true, true);
  std::string error;
  ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
  const std::string data = Pattern(300000, 10);
  struct Case {
    const char* name;
    size_t piece;
    bool finish;  // else kept as a partial
  };
  uint32_t n = 0;
  for (const Case& c : {Case{"KEPT.DAT", 40000, false}, Case{"DONE.DAT", 40000, true}, Case{"SLOW.DAT", 1000, false}}) {
    SCOPED_TRACE(c.name);
    const FileIdentity id{c.name, data.size(), 1700000000, "100/001"};
    ReceiveStore::Temp t;
    BeginNew(store, id, &t);
    const std::string path = Host("RECV/.palvo/" + t.name);
    const size_t upto = 250000;
    for (size_t at = 0; at < upto; at += c.piece) {
      const size_t len = std::min(c.piece, upto - at);
      ASSERT_EQ(store.Write(&t, reinterpret_cast<const uint8_t*>(data.data()) + at, len), 0);
      const size_t on_disk = ReadWholeFile(path).size();
      if (len >= 16384) {
        EXPECT_EQ(on_disk % 65536, 0u) << at;
        EXPECT_LT(at + len - on_disk, 65536u) << at;
      } else {
        EXPECT_EQ(on_disk, at + len);
      }
    }
    if (!c.finish) {
      store.Keep(&t);
      EXPECT_EQ(ReadWholeFile(path), data.substr(0, upto));
      continue;
    }
    ASSERT_EQ(store.Write(&t, reinterpret_cast<const uint8_t*>(data.data()) + upto, data.size() - upto), 0);
    const auto done = FinishWhole(store, ++n, t, id, data);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok);
    EXPECT_EQ(ReadWholeFile(Host("RECV/DONE.DAT")), data);
    EXPECT_EQ(MTime(Host("RECV/DONE.DAT")), 1700000000);  // the sender's time
  }
}

// A write that fails part-way (here the file size limit, as a full disk
// would) leaves the partial a prefix of what arrived, also when the bytes
// still held are written later, when there is room again.
TEST_F(StoreTest, AWriteFailingPartWayLeavesAPrefixOfWhatArrived) {
  MakeDir("RECV");
  ReceiveStore store(Host("RECV"), true, true);
  std::string error;
  ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;
  const std::string data = Pattern(300000, 11);
  const FileIdentity id{"FULL.DAT", data.size(), 1700000000, "100/001"};
  ReceiveStore::Temp t;
  BeginNew(store, id, &t);
  const std::string path = Host("RECV/.palvo/" + t.name);

  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 150000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int err = 0;
  size_t at = 0;
  for (; at < data.size() && err == 0; at += 40000)
    err = store.Write(&t, reinterpret_cast<const uint8_t*>(data.data()) + at, 40000);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, EFBIG);

  store.Keep(&t);
  const std::string kept = ReadWholeFile(path);
  EXPECT_GE(kept.size(), 150000u);
  EXPECT_EQ(kept, data.substr(0, kept.size()));
}

// Small new files arrive in memory and the store creates them. One with a
// partial from an earlier run is written as it arrives (its part may be
// resumed); one whose partial appeared since the start is emptied and
// rewritten whole; one whose file cannot be created fails alone.
TEST_F(StoreTest, SmallFilesInMemoryAreCreatedByTheStoreAndFailAlone) {
  const FileIdentity earlier{"OLD.DAT", 3000, 1700000000, "100/001"};
  MakeDir("RECV");
  MakeDir("RECV/.palvo");
  WriteFile("RECV/.palvo/" + hslink::PartialName(earlier), Pattern(1000, 5));
  ASSERT_EQ(hslink::WriteIdentity(Host("RECV/.palvo"), hslink::PartialName(earlier), earlier), 0);
  ReceiveStore store(Host("RECV"), true, true);
  std::string error;
  ASSERT_TRUE(store.Open(&error, time(nullptr), nullptr)) << error;

  const std::string fresh = Pattern(3000, 6), late = Pattern(2000, 7), blocked = Pattern(100, 8);
  const FileIdentity fresh_id{"NEW.DAT", fresh.size(), 1700000000, "100/001"};
  const FileIdentity late_id{"LATE.DAT", late.size(), 1700000000, "100/001"};
  const FileIdentity blocked_id{"BLOCK.DAT", blocked.size(), 1700000000, "100/001"};
  EXPECT_TRUE(store.TakesInMemory(fresh_id));
  EXPECT_FALSE(store.TakesInMemory(earlier));
  EXPECT_FALSE(store.TakesInMemory(FileIdentity{"BIG.DAT", 1u << 20, 1700000000, "100/001"}));

  WriteFile("RECV/.palvo/" + hslink::PartialName(late_id), Pattern(5000, 9));  // longer than the file
  MakeDir("RECV/.palvo/" + hslink::PartialName(blocked_id));                  // cannot be opened as a file
  uint32_t n = 0;
  for (const auto& [id, data] : {std::make_pair(fresh_id, fresh), std::make_pair(late_id, late),
                                 std::make_pair(blocked_id, blocked)}) {
    ASSERT_TRUE(store.TakesInMemory(id));
    ReceiveStore::Job job;
    job.id = ++n;
    job.name = id.sent_name;
    job.identity = id;
    job.crc = hslink::Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    job.temp.in_memory = true;
    job.temp.data.assign(data.begin(), data.end());
    store.Finish(std::move(job));
  }
  ASSERT_TRUE(store.Drain(30));
  auto done = store.Collect();
  ASSERT_EQ(done.size(), 3u);
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_TRUE(done[0].ok);
  EXPECT_TRUE(done[1].ok);
  EXPECT_FALSE(done[2].ok);
  EXPECT_EQ(done[2].err, EISDIR);
  EXPECT_EQ(store.Pending(), 0u);
  EXPECT_EQ(ReadWholeFile(Host("RECV/NEW.DAT")), fresh);
  EXPECT_EQ(MTime(Host("RECV/NEW.DAT")), 1700000000);
  EXPECT_EQ(ReadWholeFile(Host("RECV/LATE.DAT")), late);
  EXPECT_NE(access(Host("RECV/BLOCK.DAT").c_str(), F_OK), 0);
}

// A file written whole from memory is never kept for a resume: it gets no
// identity file (one file made and removed less for every small file, which
// had made a thousand small files take three times as long); a file that
// arrives in pieces gets one.
TEST_F(StoreTest, OnlyAFileThatMayBeKeptGetsAnIdentityFile) {
  MakeDir("RECV");
  const FileIdentity id{"NEW.DAT", 3000, 1700000000, "100/001"};
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "in pieces");
    hslink::ArrivingFile f;
    f.whole = whole;
    uint64_t held = 0;
    uint32_t crc = 0;
    ASSERT_EQ(f.Begin(Host("RECV"), id, &held, &crc, nullptr, nullptr), 0);
    EXPECT_EQ(HostFileExists(Host("RECV/" + hslink::IdentityName(f.name))), !whole);
    EXPECT_EQ(f.resumable, !whole);
    f.Remove(Host("RECV"));
    EXPECT_TRUE(ListDir(Host("RECV")).empty());
  }
}

}  // namespace
}  // namespace hslink_test
