/*
 * Holds one file lock per run as the busy mark of the current node and turns the result of taking
 * it into a NodeMark. TakeNodeLock builds the path, tries the lock and, once it holds it, hooks
 * the exit chain so that the lock is released when the run ends.
 */
#include "mail/node_lock.h"

#include <string>

#include "console/text.h"
#include "machine/dos/dos.h"
#include "machine/runtime/runtime.h"
#include "machine/screen/screen.h"
#include "mail/mail_names.h"
#include "state/session_state.h"

namespace {

machine::dos::FileLock NodeLock;
machine::ExitHandler PreviousExitHandler = nullptr;

void ReleaseNodeLockAtExit() {
  NodeLock.Release();
  machine::ExitProc = PreviousExitHandler;
}

}  // namespace

// "005.012" gives "BSY005.012".
std::string NodeLockName(std::string_view node_extension) { return "BSY" + std::string(node_extension); }

std::string NodeLockPath() { return MailOutDir() + "\\" + NodeLockName(State.NodeExtension.str()); }

NodeMark TakeNodeLock() {
  const std::string path = NodeLockPath();
  const int error = NodeLock.Acquire(path);
  if (error == machine::dos::kLockViolation) return NodeMark::kBusy;
  // Nothing is held in this case, so the exit handler is not installed.
  if (error == machine::dos::kPathNotFound) return NodeMark::kTaken;
  if (error != machine::dos::kOk) {
    // The cause (a permission, the path) is told; the console's line on
    // another session is kept for when there really is one.
    std::string problem = machine::dos::PathProblem(path, machine::dos::Access::kWrite);
    if (problem.empty()) problem = path + ": DOS error " + IntToText(error);
    // The notice names the host directory when MAILOUT resolves, else its DOS path.
    const machine::dos::Resolved mailout = machine::dos::Resolve(MailOutDir());
    const std::string dir = mailout.error == machine::dos::kOk ? mailout.host : MailOutDir();
    machine::screen::Notice("the busy mark " + problem + "; without it no mail goes to " +
                            State.NodeTable[State.CurrentNode].Address.str() +
                            ": let the user palvo runs as read and write " + dir);
    return NodeMark::kNotMade;
  }
  // Saved before ExitProc is overwritten; the other way round the handler would put itself back.
  PreviousExitHandler = machine::ExitProc;
  machine::ExitProc = ReleaseNodeLockAtExit;
  return NodeMark::kTaken;
}
