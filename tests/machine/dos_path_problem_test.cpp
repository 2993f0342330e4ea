// Why a DOS path cannot be used, in Linux terms.
#include "dos_fixture.h"
#include "machine/dos/dos.h"

namespace {

using machine::dos::Access;
using machine::dos::PathProblem;

// The whole message is compared: the DOS path as given, its Linux path in parentheses, then the
// reason. Parts that exist take their spelling from the disk and missing parts keep the one asked
// for, so C:\MAILER\NOSUCH.CNF becomes mailer/NOSUCH.CNF. When a directory on the way is at fault,
// its own path stands before the reason.
TEST_F(DosTest, PathProblemNamesTheLinuxPathAndTheReason) {
  Put("mailer/palvo.cnf", "1\r\n");
  Put("MAILOUT/G0001002.100", "packet");
  Dir("MAILIN");
  const std::string enoent = ": No such file or directory";
  struct Case {
    const char* path;
    Access want;
    std::string problem;  // empty: usable
  };
  const Case cases[] = {
      {"C:\\MAILER\\PALVO.CNF", Access::kRead, ""},  // found without regard to case
      {"C:\\MAILIN", Access::kDirectory, ""},
      {"C:\\MAILER\\PALVO.LOG", Access::kWrite, ""},  // a new file in a directory that is there
      {"C:\\MAILER\\NOSUCH.CNF", Access::kRead, "C:\\MAILER\\NOSUCH.CNF (" + Host("mailer/NOSUCH.CNF") + ")" + enoent},
      {"C:\\NOHOME\\PALVO.LOG", Access::kWrite,
       "C:\\NOHOME\\PALVO.LOG (" + Host("NOHOME/PALVO.LOG") + "): " + Host("NOHOME") + enoent},
      {"C:\\MAILWORK", Access::kDirectory, "C:\\MAILWORK (" + Host("MAILWORK") + ")" + enoent},
      {"C:\\MAILIN", Access::kRead, "C:\\MAILIN (" + Host("MAILIN") + "): Is a directory"},
      {"C:\\MAILOUT\\G0001002.100\\X", Access::kRead,
       "C:\\MAILOUT\\G0001002.100\\X (" + Host("MAILOUT/G0001002.100/X") + "): " + Host("MAILOUT/G0001002.100") +
           ": Not a directory"},
      {"D:\\MAILIN", Access::kDirectory, "D:\\MAILIN: drive D: is not set (PALVO_DRIVE_D)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathProblem(c.path, c.want), c.problem) << c.path;

  // The loop expected D: to be unset, so this call must see the variable as it is now. The message
  // names the missing drive directory, not a path below it.
  setenv("PALVO_DRIVE_D", Host("gone").c_str(), 1);
  EXPECT_EQ(PathProblem("D:\\MAILIN", Access::kDirectory),
            "D:\\MAILIN: drive D: is " + Host("gone") + " (PALVO_DRIVE_D)" + enoent);
}

}  // namespace
