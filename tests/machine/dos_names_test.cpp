// MS-DOS wildcard matching and 8.3 names.
#include <gtest/gtest.h>

#include <string>

#include "machine/dos/dos.h"

namespace dos = machine::dos;

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(DosMatchPattern, MsDosSemantics) {
  const MatchCase cases[] = {
      // Extension patterns.
      {"*.ZIP", "NODELIST.ZIP", true},
      {"*.ZIP", "A.ZIP", true},
      {"*.ZIP", "NODELIST.ARC", false},
      {"*.ZIP", "ZIP", false},
      {"*.ZIP", "NODELIST.ZI", false},
      {"*.zip", "nodelist.ZIP", true},  // letter case does not count
      // The outgoing-mail patterns: fixed positions, "?" for the sequence.
      {"G0???045.123", "G0017045.123", true},
      {"G0???045.123", "G0ABC045.123", true},
      {"G0???045.123", "G1017045.123", false},
      {"G0???045.123", "B0017045.123", false},
      {"G0???045.123", "G0017045.124", false},
      {"G0???045.123", "G001045.123", false},
      {"G0???045.123", "G0017045.12", false},
      {"R0???045.123", "r0001045.123", true},
      // "*" alone fills only the name: names with an extension do not match.
      {"*", "README", true},
      {"*", "README.TXT", false},
      {"*.*", "README", true},
      {"*.*", "README.TXT", true},
      {"*.*", "A.B", true},
      // "?" also matches the padding of a shorter field.
      {"A?.B", "A.B", true},
      {"A?.B", "AB.B", true},
      {"A?.B", "ABC.B", false},
      {"A?.B", "A.BC", false},
      {"?", "A", true},
      {"?", "AB", false},
      {"?", "A.B", false},
      {"????????.???", "FILE", true},
      {"????????.???", "FILENAME.EXT", true},
      {"FILE.?", "FILE", true},
      {"FILE.?", "FILE.X", true},
      {"FILE.?", "FILE.XY", false},
      // A name without a dot has an empty extension.
      {"FOO", "FOO", true},
      {"FOO", "FOO.TXT", false},
      {"FOO.*", "FOO", true},
      {"FOO.*", "FOO.BAR", true},
      {"FOO.*", "FOOD.BAR", false},
      // What follows "*" in its field is ignored, as by MS-DOS.
      {"*ABC.TXT", "XYZ.TXT", true},
      {"A*Z.*", "ABCD.E", true},
      // Fields longer than 8 and 3 characters are cut, as MS-DOS cuts them.
      {"NODELISTXYZ.ZIPX", "NODELIST.ZIP", true},
      // Names that are not 8.3 never match.
      {"*.*", "LONGFILENAME.TXT", false},
      {"*.*", ".PROFILE", false},
      {"", "A", false},
      // Bytes of 128 and above are ordinary characters.
      {"\x80?.TXT", "\x80\xE9.TXT", true},
      {"\x81*", "\x80", false},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(dos::MatchPattern(c.pattern, c.name), c.matches)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

TEST(DosIsValid83, NamesAndExtensions) {
  const std::pair<const char*, bool> cases[] = {
      {"A", true},
      {"G0017045.123", true},
      {"ABCDEFGH.IJK", true},
      {"readme.txt", true},  // seen in upper case
      {"A-B_C~1.$$$", true},
      {"\x80\xE9.TXT", true},
      {"ABCDEFGHI", false},  // name too long
      {"A.ABCD", false},     // extension too long
      {"", false},
      {".PROFILE", false},   // a hidden dot file
      {".", false},
      {"..", false},
      {"A.", false},
      {"A.B.C", false},
      {"A B", false},
      {"A+B", false},
      {"A[1]", false},
      {"A*", false},
      {"A?", false},
      {"NAME\x01", false},
      {"A;B", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(dos::IsValid83(name), valid) << "\"" << name << "\"";
}

}  // namespace
