#include "mail/node_lock.h"

#include <string>

#include "driver/session_state.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"

namespace {

machine::dos::FileLock NodeLock;
machine::ExitHandler PreviousExitHandler = nullptr;

void ReleaseNodeLockAtExit() {
  NodeLock.Release();
  machine::ExitProc = PreviousExitHandler;
}

}  // namespace

std::string NodeLockPath() { return State.MailDrive.str() + "\\MAILOUT\\BSY" + State.NodeExtension.str(); }

bool TakeNodeLock() {
  int error = NodeLock.Acquire(NodeLockPath());
  if (error == machine::dos::kAccessDenied) return false;
  if (error == machine::dos::kOk) {
    PreviousExitHandler = machine::ExitProc;
    machine::ExitProc = ReleaseNodeLockAtExit;
  }
  return true;
}
