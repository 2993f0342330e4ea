#include "hslink/store.h"

#include <cstring>

#include "hslink/partial.h"
#include "machine/dos/state_dir.h"

namespace hslink {

namespace {

// Files up to this size may arrive in memory (never resumed: a cut-off one is
// sent again whole), while no more than kInMemoryWaiting bytes of them wait
// for the creator; beyond that they are written as they arrive.
constexpr uint64_t kInMemoryFile = 64u << 10;
constexpr uint64_t kInMemoryWaiting = 8u << 20;

}  // namespace

ReceiveStore::ReceiveStore(std::string dir, bool variants, bool threaded, int claim_fd, std::string peer)
    : dir_(std::move(dir)),
      state_(machine::dos::StateDirHost(dir_)),
      peer_(std::move(peer)),
      names_(dir_, state_, variants, claim_fd),
      record_(state_),
      room_(state_, peer_, &names_, &on_note),
      finisher_(state_, threaded, &record_, &names_, [this](ArrivingFile* t) { Keep(t); }) {}

bool ReceiveStore::Open(std::string* error, int64_t now, std::vector<Recovered>* recovered) {
  std::vector<std::string> old_files;
  if (const int err = names_.ReadDir(&old_files)) {
    *error = "receive directory cannot be read (" + std::string(strerror(err)) + ")";
    return false;
  }
  std::string problem;
  if (machine::dos::MakeStateDir(dir_, &problem) != 0) {
    *error = problem;
    return false;
  }
  // What stays behind (a name taken in both places) is left alone there.
  (void)MoveOldFiles(dir_, old_files);
  if (const int err = names_.ReadState()) {
    *error = "the state directory cannot be read (" + std::string(strerror(err)) + ")";
    return false;
  }
  int err = 0;
  if (!record_.Load(now, &err)) {
    *error = "the record of received files cannot be read (" + std::string(strerror(err)) + ")";
    return false;
  }
  Sweep(state_, &names_, RollForward(state_, &record_, &names_, recovered), now);
  return true;
}

void ReceiveStore::Keep(Temp* t) {
  finisher_.DropSyncs(t->fd);
  if (t->Keep(state_)) room_.BoundPartials();
  else t->Remove(state_);
}

bool ReceiveStore::TakesInMemory(const FileIdentity& id) const {
  if (!finisher_.threaded() || id.size > kInMemoryFile) return false;
  return finisher_.WaitingInMemory() + id.size <= kInMemoryWaiting && !names_.Hidden(PartialName(id));
}

bool ReceiveStore::HoldInMemory(const FileIdentity& id, Temp* t) {
  if (!TakesInMemory(id)) return false;
  t->in_memory = true;
  t->data.reserve(static_cast<size_t>(id.size));
  return true;
}

}  // namespace hslink
