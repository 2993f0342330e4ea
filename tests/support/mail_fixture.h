// The test machine of the mail tests: this system talks to node 123/077, so
// the mail file names for it end in 077.123; the activity log is open.
#pragma once

#include <string>
#include <vector>

#include "machine_setup.h"
#include "mail/mail_names.h"
#include "state/session_state.h"
#include "support/palvo_fixture.h"

class MailTest : public PalvoTest {
 protected:
  void SetUp() override {
    PalvoTest::SetUp();
    testkit::TalkToMailNode();
    OpenLog();
  }

  // A text file with CR LF line ends, one line per element.
  void WriteLines(const std::string& rel, const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    WriteFile(rel, text);
  }
  // A file's lines, CR LF line ends removed.
  std::vector<std::string> ReadLines(const std::string& rel) const {
    std::vector<std::string> lines;
    std::string text = ReadFile(rel), line;
    for (char c : text) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }
};
