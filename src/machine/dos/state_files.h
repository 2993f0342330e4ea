// Every hidden state file of PALVO and of its transfer program, in one list.
//
// A directory that receives files (MAILWORK; the transfer program's receive
// directory when it runs by itself) keeps them in one hidden subdirectory of
// its own, kStateDirName, never beside the files it receives: a DOS program
// that lists the directory (DOSBox shows the subdirectory as one directory)
// or deletes *.* in it never meets them. The subdirectory is on the same
// file system, so a file renamed from it into the directory stays one atomic
// rename. Each kind is written by one program only.
//
// palvo, in MAILWORK's state directory:
//   kClaimPrefix        a session's claim on the files its transfer stores
//                       there, locked while it lives (claim.h)
//   kRecoveryLockName   the lock of the one session at a time that files what
//                       earlier runs left in MAILWORK (mail/recovery.h); the
//                       file stays, only its lock comes and goes
//   kReportedListName   the files left in MAILWORK by design, reported once
//   kReceiveAreaPrefix  a directory per node: the DOS transfer program's own
//                       receive directory, mounted as a drive of its own
//                       (dosbox/dosbox.h), so its DOS path does not change
// hslink, in its receive directory's state directory:
//   kHslinkPartialPrefix   a file cut off, kept for the next offer (partial.h)
//   kHslinkIdentityPrefix  who sent a partial, its name, size and time
//   kHslinkTempPrefix      a file arriving apart from its partial, which
//                          another line has (store_file.h)
//   kHslinkRecordName      the record of files taken, so that one offered
//                          again is not stored twice (record.h); a rewrite of
//                          it goes under this name + ".new-<pid>" first
//
// Earlier versions kept all of these in the directory itself (and the
// transfer program's temporary files as ".hslink-<pid>-<id>-<n>.tmp"): each
// program moves its own kinds into the state directory when it starts, under
// the same names (the record names temporary files by name).
//
// Not here: palvo's ".palvo-new-<list>" (mail/request_lists.cpp) stands
// beside the request list in MAILOUT that it replaces, only between its
// writing and its rename: a rename within one directory needs only that
// directory synced.
#pragma once

namespace machine::dos {

inline constexpr char kStateDirName[] = ".palvo";

// palvo's.
inline constexpr char kClaimPrefix[] = ".palvo-claim-";
inline constexpr char kRecoveryLockName[] = ".palvo-recovery";
inline constexpr char kReportedListName[] = ".palvo-reported";
inline constexpr char kReceiveAreaPrefix[] = ".palvo-dos-";

// hslink's: each begins with kHslinkPrefix, and earlier versions' temporary
// files ended with kHslinkOldTempSuffix.
inline constexpr char kHslinkPrefix[] = ".hslink-";
inline constexpr char kHslinkPartialPrefix[] = ".hslink-p-";
inline constexpr char kHslinkIdentityPrefix[] = ".hslink-i-";
inline constexpr char kHslinkTempPrefix[] = ".hslink-t-";
inline constexpr char kHslinkOldTempSuffix[] = ".tmp";
inline constexpr char kHslinkRecordName[] = ".hslink-received";

}  // namespace machine::dos
