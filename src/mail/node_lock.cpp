#include "mail/node_lock.h"

#include <string>

#include "driver/session_state.h"
#include "mail/mail_names.h"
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

std::string NodeLockName(std::string_view node_extension) { return "BSY" + std::string(node_extension); }

std::string NodeLockPath() { return MailOutDir() + "\\" + NodeLockName(State.NodeExtension.str()); }

bool TakeNodeLock() {
  int error = NodeLock.Acquire(NodeLockPath());
  if (error == machine::dos::kAccessDenied) return false;
  if (error == machine::dos::kOk) {
    PreviousExitHandler = machine::ExitProc;
    machine::ExitProc = ReleaseNodeLockAtExit;
  }
  return true;
}
