// Drives, path lookup, the directory search, delete and rename.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "dos_fixture.h"
#include "machine/dos/dos.h"
#include "machine/dos/link_rename.h"

namespace dos = machine::dos;
namespace fs = std::filesystem;

namespace {

using DosPaths = DosTest;

// Runs the DOS file calls against real files in a temporary directory and checks both what they
// return and what is left on the host. The tests go from drive letters and path lookup through
// searches to delete and rename. Files are put in place by host path, some with mixed letter case,
// links or odd names, and then reached by DOS path, so answers can be compared with the host's own
// view. Drive letters come from environment settings, which a test can change halfway and see
// followed on the next call.
TEST_F(DosPaths, DriveMapFollowsTheEnvironment) {
  EXPECT_EQ(dos::DriveRoot('C'), root_);
  EXPECT_EQ(dos::DriveRoot('c'), root_);
  EXPECT_EQ(dos::DriveRoot('D'), "");  // no setting: the drive is absent
  EXPECT_EQ(dos::Resolve("D:\\X.TXT").error, dos::kPathNotFound);

  Dir("other");
  // DriveRoot gives the directory without the setting's trailing slash, so joining a name to it
  // gives one slash and not two.
  setenv("PALVO_DRIVE_D", (Host("other") + "/").c_str(), 1);
  EXPECT_EQ(dos::DriveRoot('D'), Host("other"));
  dos::Resolved r = dos::Resolve("d:\\X.TXT");
  EXPECT_EQ(r.error, dos::kOk);
  EXPECT_EQ(r.host, Host("other/X.TXT"));

  // A setting alone is not enough: the directory it names has to be there.
  setenv("PALVO_DRIVE_D", Host("missing").c_str(), 1);
  EXPECT_EQ(dos::Resolve("D:\\X.TXT").error, dos::kPathNotFound);
}

TEST_F(DosPaths, DriveCDefaultsToTheWorkingDirectoryOfFirstUse) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  Dir("first");
  Dir("second");
  unsetenv("PALVO_DRIVE_C");
  ASSERT_EQ(chdir(Host("first").c_str()), 0);
  // An earlier call in this process may have fixed the default already; the reset makes the next
  // lookup the first use again.
  dos::ResetDriveMap();
  // The working directory is reported with links resolved, and the temporary directory may be
  // reached through one, so the expected path is made canonical.
  EXPECT_EQ(dos::DriveRoot('C'), fs::canonical(Host("first")).string());
  ASSERT_EQ(chdir(Host("second").c_str()), 0);
  EXPECT_EQ(dos::DriveRoot('C'), fs::canonical(Host("first")).string());
  // Go back before the temporary directory is removed, and drop the default that points into it,
  // or later tests would inherit both.
  ASSERT_EQ(chdir(old_cwd), 0);
  dos::ResetDriveMap();
}

// Components that exist come back in the host's own spelling, whatever case, separator or drive
// prefix the DOS path has; C:MAILOUT with no backslash starts at the drive's root as well.
TEST_F(DosPaths, ComponentsAreFoundInAnyLetterCase) {
  Put("MailOut/FileOut/ReadMe.Txt", "x");
  struct Case {
    const char* dos;
    const char* host;  // relative to the drive's directory
    bool exists;
  } cases[] = {
      {"C:\\MAILOUT\\FILEOUT\\README.TXT", "MailOut/FileOut/ReadMe.Txt", true},
      {"\\mailout\\fileout\\readme.txt", "MailOut/FileOut/ReadMe.Txt", true},
      {"MAILOUT/FILEOUT/README.TXT", "MailOut/FileOut/ReadMe.Txt", true},
      {"C:MAILOUT\\\\FILEOUT\\.\\README.TXT", "MailOut/FileOut/ReadMe.Txt", true},
      {"C:\\MAILOUT\\FILEOUT\\..\\FILEOUT\\README.TXT", "MailOut/FileOut/ReadMe.Txt", true},
      // A last component that is not there is kept as written.
      {"C:\\MAILOUT\\NEW.Txt", "MailOut/NEW.Txt", false},
      {"C:\\MAILOUT\\FILEOUT", "MailOut/FileOut", true},
  };
  for (const Case& c : cases) {
    dos::Resolved r = dos::Resolve(c.dos);
    EXPECT_EQ(r.error, dos::kOk) << c.dos;
    EXPECT_EQ(r.host, Host(c.host)) << c.dos;
    EXPECT_EQ(r.exists, c.exists) << c.dos;
  }
  dos::Resolved root = dos::Resolve("C:\\");
  EXPECT_EQ(root.host, root_);
  EXPECT_TRUE(root.exists);
}

// A file used as a directory fails like a missing directory, and so does a .. that would climb
// above the drive's root, even with a directory before it.
TEST_F(DosPaths, MissingOrFileDirectoriesAreAPathNotFound) {
  Put("MAILOUT/G0017045.123", "x");
  for (const char* path : {"C:\\NOPE\\X.TXT", "C:\\MAILOUT\\G0017045.123\\X.TXT", "C:\\..\\X.TXT",
                           "C:\\MAILOUT\\..\\..\\X.TXT"})
    EXPECT_EQ(dos::Resolve(path).error, dos::kPathNotFound) << path;
  // The length 6 keeps the zero byte and the B after it; built from the bare literal, the string
  // would end at C:\A and resolve.
  EXPECT_EQ(dos::Resolve(std::string("C:\\A\0B", 6)).error, dos::kPathNotFound);
}

// The names of `dir` in the order the host lists them.
std::vector<std::string> HostOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST_F(DosPaths, OfNamesDifferingOnlyInCaseTheFirstListedIsTaken) {
  // The contents have 5 and 14 bytes, so the size found by the search shows which of the two files
  // it took.
  Put("DUP/a.txt", "small");
  Put("DUP/A.TXT", "the larger one");
  std::vector<std::string> order = HostOrder(Host("DUP"));
  // Stops here on a host whose file system ignores case, where both writes would go to one file.
  ASSERT_EQ(order.size(), 2u);
  dos::Resolved r = dos::Resolve("C:\\DUP\\A.txt");
  EXPECT_EQ(r.host, Host("DUP/" + order[0]));
  std::vector<dos::SearchRec> found = dos::FindFiles("C:\\DUP\\*.*", dos::kAttrArchive);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "A.TXT");
  EXPECT_EQ(found[0].size, fs::file_size(Host("DUP/" + order[0])));
}

using DosSearch = DosTest;

TEST_F(DosSearch, ArchiveMaskSeesOnlyOrdinaryFilesWithShortNames) {
  Put("MailOut/G0017045.123", "12345");
  Put("MailOut/lower.txt", "ab");
  Put("MailOut/.hidden", "x");
  // This name and the next cannot be DOS names: twelve characters before the dot are more than
  // eight, and a second dot is one too many.
  Put("MailOut/longfilename.txt", "x");
  Put("MailOut/two.dots.x", "x");
  Dir("MailOut/SUBDIR");
  Put("target.bin", "123");
  fs::create_symlink(Host("target.bin"), Host("MailOut/LINK.TXT"));
  fs::create_symlink(Host("nowhere"), Host("MailOut/DEAD.TXT"));
  fs::create_directory_symlink(Host("MailOut/SUBDIR"), Host("MailOut/DIRLINK"));
  ASSERT_EQ(mkfifo(Host("MailOut/PIPE").c_str(), 0600), 0);

  std::vector<dos::SearchRec> found = dos::FindFiles("C:\\mailout\\*.*", dos::kAttrArchive);
  std::set<std::string> names;
  for (const auto& f : found) {
    names.insert(f.name);
    EXPECT_TRUE(f.attr & dos::kAttrArchive) << f.name;
    EXPECT_FALSE(f.attr & dos::kAttrDirectory) << f.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"G0017045.123", "LOWER.TXT", "LINK.TXT"}));
  auto size_of = [&found](const std::string& name) {
    for (const auto& f : found)
      if (f.name == name) return f.size;
    return 0xDEADu;
  };
  EXPECT_EQ(size_of("G0017045.123"), 5u);
  EXPECT_EQ(size_of("LINK.TXT"), 3u);  // the size of what the link points to

  std::vector<dos::SearchRec> with_dirs =
      dos::FindFiles("C:\\MAILOUT\\*.*", dos::kAttrArchive | dos::kAttrDirectory);
  std::set<std::string> dirs;
  for (const auto& f : with_dirs)
    if (f.attr & dos::kAttrDirectory) dirs.insert(f.name);
  EXPECT_EQ(dirs, (std::set<std::string>{"SUBDIR", "DIRLINK"}));
  // The directory bit adds to the search and does not narrow it: the three files from before plus
  // SUBDIR and DIRLINK.
  EXPECT_EQ(with_dirs.size(), 5u);
}

TEST_F(DosSearch, ResultsComeInHostOrderAndMatchThePattern) {
  for (const char* name : {"G0017045.123", "G0002045.123", "B0001045.123", "G1017045.123", "G0003077.123",
                           "G0999045.123", "g0004045.123"})
    Put(std::string("MAILOUT/") + name, "x");
  // The host's listing order is not known beforehand, so the expected list is built from the same
  // directory.
  std::vector<std::string> expected;
  for (const std::string& name : HostOrder(Host("MAILOUT")))
    if (dos::MatchPattern("G0???045.123", name)) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      expected.push_back(upper);
    }
  // G0017045, G0002045, G0999045 and g0004045 fit; the others differ in the first letter, the
  // second character or the 045. The check also keeps two empty lists from passing as equal.
  ASSERT_EQ(expected.size(), 4u);
  std::vector<std::string> got;
  for (const auto& f : dos::FindFiles("C:\\MAILOUT\\G0???045.123", dos::kAttrArchive)) got.push_back(f.name);
  EXPECT_EQ(got, expected);
}

TEST_F(DosSearch, MissingDirectoryOrEmptyNameFindsNothing) {
  Put("MAILOUT/A.TXT", "x");
  EXPECT_TRUE(dos::FindFiles("C:\\NOPE\\*.*", dos::kAttrArchive).empty());
  EXPECT_TRUE(dos::FindFiles("C:\\MAILOUT\\", dos::kAttrArchive).empty());
  EXPECT_TRUE(dos::FindFiles("D:\\*.*", dos::kAttrArchive).empty());
  EXPECT_EQ(dos::FindFiles("MAILOUT\\A.TXT", dos::kAttrArchive).size(), 1u);
  Put("ROOT.TXT", "x");
  // Without a backslash the search is still in the root, and MAILOUT\A.TXT is not counted, since a
  // search does not go down into directories.
  EXPECT_EQ(dos::FindFiles("C:*.TXT", dos::kAttrArchive).size(), 1u);
  EXPECT_EQ(dos::FindFiles("*.TXT", dos::kAttrArchive).size(), 1u);
}

// One trailing dot asks for names without an extension, with or without wildcards; a second dot,
// or a dot alone, matches nothing.
TEST_F(DosSearch, ATrailingDotIsAnEmptyExtension) {
  Put("FILEOUT/README", "r");
  Put("FILEOUT/NOTES.TXT", "n");
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"README.", {"README"}},
      {"readme.", {"README"}},
      {"*.", {"README"}},
      {"README", {"README"}},
      {"NOTES.", {}},  // NOTES.TXT has an extension
      {"README..", {}},
      {".", {}},
  };
  for (const auto& [name, expected] : cases) {
    std::vector<std::string> got;
    for (const auto& f : dos::FindFiles(std::string("C:\\FILEOUT\\") + name, dos::kAttrArchive)) got.push_back(f.name);
    EXPECT_EQ(got, expected) << name;
  }
}

using DosErase = DosTest;

TEST_F(DosErase, DeletesFilesAndReportsWhatIsMissing) {
  Put("MAILOUT/R0001045.123", "x");
  Dir("MAILOUT/SUB");
  EXPECT_EQ(dos::Erase("C:\\mailout\\r0001045.123"), dos::kOk);
  EXPECT_FALSE(Exists("MAILOUT/R0001045.123"));
  EXPECT_EQ(dos::Erase("C:\\MAILOUT\\R0001045.123"), dos::kFileNotFound);
  EXPECT_EQ(dos::Erase("C:\\NOPE\\R0001045.123"), dos::kPathNotFound);
  EXPECT_EQ(dos::Erase("C:\\MAILOUT\\SUB"), dos::kAccessDenied);
  EXPECT_TRUE(fs::is_directory(Host("MAILOUT/SUB")));
  EXPECT_EQ(dos::Erase("C:\\MAILOUT\\*.*"), dos::kFileNotFound);  // no wildcards in a delete
}

using DosRename = DosTest;

TEST_F(DosRename, RenamesWithinADirectoryAndMovesBetweenDirectories) {
  Put("MailWork/G0003045.123", "packet");
  Dir("MailIn");
  EXPECT_EQ(dos::Rename("C:\\MAILWORK\\G0003045.123", "C:\\MAILWORK\\G0004045.123"), dos::kOk);
  EXPECT_EQ(Get("MailWork/G0004045.123"), "packet");
  EXPECT_FALSE(Exists("MailWork/G0003045.123"));
  EXPECT_EQ(dos::Rename("C:\\mailwork\\g0004045.123", "C:\\MAILIN\\G0004045.123"), dos::kOk);
  EXPECT_EQ(Get("MailIn/G0004045.123"), "packet");
  EXPECT_FALSE(Exists("MailWork/G0004045.123"));
}

// Taken is judged without regard to letter case, so a rename cannot even change the case of a
// file's own name.
TEST_F(DosRename, NeverReplacesATakenName) {
  Put("MAILOUT/G0017077.123", "new");
  Put("MAILOUT/G1017077.123", "old");
  Put("MAILOUT/g2017077.123", "older");
  EXPECT_EQ(dos::Rename("C:\\MAILOUT\\G0017077.123", "C:\\MAILOUT\\G1017077.123"), dos::kAccessDenied);
  // Taken in another letter case is taken too.
  EXPECT_EQ(dos::Rename("C:\\MAILOUT\\G1017077.123", "C:\\MAILOUT\\G2017077.123"), dos::kAccessDenied);
  EXPECT_EQ(Get("MAILOUT/G0017077.123"), "new");
  EXPECT_EQ(Get("MAILOUT/G1017077.123"), "old");
  EXPECT_EQ(Get("MAILOUT/g2017077.123"), "older");
  // A file onto itself.
  EXPECT_EQ(dos::Rename("C:\\MAILOUT\\G0017077.123", "C:\\MAILOUT\\g0017077.123"), dos::kAccessDenied);
}

TEST_F(DosRename, ErrorsForMissingFilesDirectoriesAndOtherDrives) {
  Put("MAILWORK/A.ZIP", "x");
  Dir("d");
  setenv("PALVO_DRIVE_D", Host("d").c_str(), 1);
  EXPECT_EQ(dos::Rename("C:\\MAILWORK\\NONE.ZIP", "C:\\MAILWORK\\B.ZIP"), dos::kFileNotFound);
  EXPECT_EQ(dos::Rename("C:\\NOPE\\A.ZIP", "C:\\MAILWORK\\B.ZIP"), dos::kPathNotFound);
  EXPECT_EQ(dos::Rename("C:\\MAILWORK\\A.ZIP", "C:\\MAILIN\\FILEIN\\A.ZIP"), dos::kPathNotFound);
  // D: is a directory inside the one standing for C:, so the host could do this move; it is
  // refused because the drives differ.
  EXPECT_EQ(dos::Rename("C:\\MAILWORK\\A.ZIP", "D:\\A.ZIP"), dos::kNotSameDevice);
  EXPECT_EQ(Get("MAILWORK/A.ZIP"), "x");
  EXPECT_FALSE(Exists("d/A.ZIP"));
}

// A search that read a directory's names (DirNames) moves a file to a name
// it found free without the name being looked for again; a name taken in
// the same spelling still refuses it, and the errors are Rename's.
TEST_F(DosRename, ToAFreeNameFoundByTheSearchOfItsDirectory) {
  Put("MailWork/G0003045.123", "packet");
  Put("MailIn/G0003045.123", "earlier");
  Put("MailIn/g0004045.123", "earlier, lower case");
  Dir("d");
  setenv("PALVO_DRIVE_D", Host("d").c_str(), 1);
  dos::DirNames names("C:\\MAILIN");
  EXPECT_TRUE(names.Has("G0003045.123"));
  // Has ignores letter case, as g0004045.123 shows. RenameToFreeName does not look for other
  // spellings again, so a name passed to it should first have been found free here.
  EXPECT_TRUE(names.Has("G0004045.123"));
  EXPECT_FALSE(names.Has("G0005045.123"));
  EXPECT_FALSE(dos::DirNames("C:\\NOPE").Has("G0003045.123"));

  EXPECT_EQ(dos::RenameToFreeName("C:\\MAILWORK\\G0003045.123", "C:\\MAILIN\\G0003045.123"), dos::kAccessDenied);
  // kAccessDenied alone does not say why; this flag tells that the name was taken, and it reads
  // false again after the successful move below.
  EXPECT_TRUE(dos::LastRenameFoundNameTaken());
  EXPECT_EQ(dos::RenameToFreeName("C:\\MAILWORK\\NONE.123", "C:\\MAILIN\\G0005045.123"), dos::kFileNotFound);
  EXPECT_EQ(dos::RenameToFreeName("C:\\MAILWORK\\G0003045.123", "C:\\NOPE\\G0005045.123"), dos::kPathNotFound);
  EXPECT_EQ(dos::RenameToFreeName("C:\\MAILWORK\\G0003045.123", "D:\\G0005045.123"), dos::kNotSameDevice);
  EXPECT_EQ(Get("MailWork/G0003045.123"), "packet");

  EXPECT_EQ(dos::RenameToFreeName("C:\\MAILWORK\\G0003045.123", "C:\\MAILIN\\G0005045.123"), dos::kOk);
  EXPECT_FALSE(dos::LastRenameFoundNameTaken());
  EXPECT_EQ(Get("MailIn/G0005045.123"), "packet");
  EXPECT_FALSE(Exists("MailWork/G0003045.123"));
  EXPECT_EQ(Get("MailIn/G0003045.123"), "earlier");
  // The index follows this process's own move, for a search begun before
  // it as for one begun after.
  EXPECT_TRUE(names.Has("G0005045.123"));
  EXPECT_TRUE(dos::DirNames("C:\\MAILIN").Has("G0005045.123"));
}

TEST_F(DosRename, LinkFallbackMovesAndNeverReplaces) {
  Put("A/ONE", "1");
  Put("B/TWO", "2");
  Dir("C");
  // Host paths go in directly here, and the result is an errno value, 0 for success, and not one
  // of the DOS codes.
  EXPECT_EQ(dos::detail::RenameByLink(Host("A/ONE"), Host("B/TWO")), EEXIST);
  EXPECT_EQ(Get("A/ONE"), "1");
  EXPECT_EQ(Get("B/TWO"), "2");
  EXPECT_EQ(dos::detail::RenameByLink(Host("A/ONE"), Host("C/ONE")), 0);
  EXPECT_EQ(Get("C/ONE"), "1");
  EXPECT_FALSE(Exists("A/ONE"));
  struct stat st;
  ASSERT_EQ(stat(Host("C/ONE").c_str(), &st), 0);
  // A count of 2 would mean the file still had a second name, so the old one has to be gone once
  // the new one stands.
  EXPECT_EQ(st.st_nlink, 1u);  // moved, not copied
}

}  // namespace
