// Text files: line rules when reading, CR LF when writing, append, errors.
#include <vector>

#include "dos_fixture.h"
#include "machine/dos/dos.h"

namespace dos = machine::dos;

namespace {

using DosTextFile = DosTest;

// Every line of the file, read as PALVO's loops read: until Eof.
std::vector<std::string> ReadAll(const std::string& dos_path) {
  dos::TextFile f;
  EXPECT_EQ(f.Reset(dos_path), dos::kOk);
  std::vector<std::string> lines;
  std::string line;
  for (int guard = 0; !f.Eof() && guard < 1000; ++guard) {
    EXPECT_EQ(f.ReadLn(line), dos::kOk);
    lines.push_back(line);
  }
  EXPECT_EQ(f.Close(), dos::kOk);
  return lines;
}

TEST_F(DosTextFile, LineRules) {
  using Lines = std::vector<std::string>;
  const std::string long_line(300, 'x');
  struct Case {
    std::string content;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\r\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},  // an empty last line is a line
      {"a", {"a"}},              // a last line without its end
      {"a\nb\n", {"a", "b"}},    // LF alone ends a line too
      {"\r\n\r\n\r\n", {"", "", ""}},
      {"a\x1A" "b\r\n", {"a"}},        // Ctrl-Z ends the text
      {"a\r\n\x1A" "b\r\n", {"a"}},
      {"a\rjunk\nb\r\n", {"a", "b"}},  // after a CR the rest of the line is skipped
      {long_line + "\r\nnext\r\n", {std::string(255, 'x'), "next"}},
      {std::string(255, 'y') + "\r\n", {std::string(255, 'y')}},
      {"\xC9\xCD\xBB \x80\xFF\r\n", {"\xC9\xCD\xBB \x80\xFF"}},  // 8-bit bytes as they are
  };
  for (const Case& c : cases) {
    Put("T.TXT", c.content);
    EXPECT_EQ(ReadAll("C:\\T.TXT"), c.lines) << "content: " << ::testing::PrintToString(c.content);
  }
}

TEST_F(DosTextFile, EofComesRightAfterTheLastLine) {
  Put("T.TXT", "a\r\n");
  dos::TextFile f;
  ASSERT_EQ(f.Reset("T.TXT"), dos::kOk);
  EXPECT_FALSE(f.Eof());
  std::string line = "old";
  EXPECT_EQ(f.ReadLn(line), dos::kOk);
  EXPECT_EQ(line, "a");
  EXPECT_TRUE(f.Eof());
  // Reading on at the end gives empty lines, as a repeat-until-Eof loop over
  // an empty file expects.
  EXPECT_EQ(f.ReadLn(line), dos::kOk);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(f.Eof());
}

TEST_F(DosTextFile, WritesLinesWithCrLf) {
  dos::TextFile f;
  ASSERT_EQ(f.Rewrite("C:\\OUT.TXT"), dos::kOk);
  EXPECT_EQ(f.WriteLn("one"), dos::kOk);
  EXPECT_EQ(f.Write("tw"), dos::kOk);
  EXPECT_EQ(f.WriteLn("o"), dos::kOk);
  EXPECT_EQ(f.WriteLn(), dos::kOk);
  EXPECT_EQ(f.WriteLn("\xC9\xBB"), dos::kOk);
  // Written at once, before the file is closed.
  const std::string so_far = "one\r\ntwo\r\n\r\n\xC9\xBB\r\n";
  EXPECT_EQ(Get("OUT.TXT"), so_far);
  EXPECT_EQ(f.WriteLn(std::string("a\0b", 3)), dos::kOk);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(Get("OUT.TXT"), so_far + std::string("a\0b\r\n", 5));
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(DosTextFile, RewriteEmptiesAnExistingFileOfAnyCase) {
  Put("Palvo.Out", "old content\r\n");
  dos::TextFile f;
  ASSERT_EQ(f.Rewrite("C:\\PALVO.OUT"), dos::kOk);
  EXPECT_EQ(f.WriteLn("new"), dos::kOk);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(Get("Palvo.Out"), "new\r\n");
  EXPECT_FALSE(Exists("PALVO.OUT"));
}

TEST_F(DosTextFile, AppendAddsAtTheEndAndNeedsTheFile) {
  dos::TextFile f;
  EXPECT_EQ(f.Append("C:\\PALVO.LOG"), dos::kFileNotFound);
  EXPECT_FALSE(Exists("PALVO.LOG"));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Append("C:\\NODIR\\PALVO.LOG"), dos::kPathNotFound);

  Put("PALVO.LOG", "first\r\n");
  ASSERT_EQ(f.Append("C:\\palvo.log"), dos::kOk);
  EXPECT_EQ(f.WriteLn("second"), dos::kOk);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(Get("PALVO.LOG"), "first\r\nsecond\r\n");
}

TEST_F(DosTextFile, AppendWritesOverATrailingCtrlZ) {
  Put("PALVO.LOG", "first\r\n\x1A");
  dos::TextFile f;
  ASSERT_EQ(f.Append("PALVO.LOG"), dos::kOk);
  EXPECT_EQ(f.WriteLn("second"), dos::kOk);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(ReadAll("PALVO.LOG"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(DosTextFile, ErrorNumbers) {
  Dir("SUB");
  dos::TextFile f;
  std::string line;
  EXPECT_EQ(f.Reset("C:\\MISSING.TXT"), dos::kFileNotFound);
  EXPECT_EQ(f.Reset("C:\\NODIR\\X.TXT"), dos::kPathNotFound);
  EXPECT_EQ(f.Reset("D:\\X.TXT"), dos::kPathNotFound);
  EXPECT_EQ(f.Reset("C:\\SUB"), dos::kAccessDenied);
  EXPECT_EQ(f.Rewrite("C:\\SUB"), dos::kAccessDenied);
  EXPECT_EQ(f.Rewrite("C:\\NODIR\\X.TXT"), dos::kPathNotFound);
  EXPECT_EQ(f.ReadLn(line), dos::kFileNotOpen);
  EXPECT_EQ(f.WriteLn("x"), dos::kFileNotOpen);
  EXPECT_EQ(f.Close(), dos::kFileNotOpen);

  Put("IN.TXT", "a\r\n");
  ASSERT_EQ(f.Reset("IN.TXT"), dos::kOk);
  EXPECT_EQ(f.WriteLn("x"), dos::kFileNotOpenForOutput);
  ASSERT_EQ(f.Rewrite("OUT.TXT"), dos::kOk);  // a second open closes the first
  EXPECT_EQ(f.ReadLn(line), dos::kFileNotOpenForInput);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(Get("IN.TXT"), "a\r\n");
}

TEST_F(DosTextFile, AFullDiskIsAWriteFailure) {
  setenv("PALVO_DRIVE_D", "/dev", 1);
  dos::TextFile f;
  ASSERT_EQ(f.Append("D:\\FULL"), dos::kOk);  // /dev/full: every write fails with ENOSPC
  EXPECT_EQ(f.WriteLn("a log line"), dos::kDiskWriteFailure);
  EXPECT_EQ(f.Write("x"), dos::kDiskWriteFailure);
  f.Close();
}

}  // namespace
