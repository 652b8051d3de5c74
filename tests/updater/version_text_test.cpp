#include "updater/updater/version_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string next;
  bool allowed;
};

TEST(VersionText, AllowsOnlyPlainFolderNames) {
  const std::string installed = "4.0.0-rc";
  const Case cases[] = {
      {"4.0.1", true},
      {"4.0.0", true},  // an older or shorter version is no twin
      {"COM10", true},
      {"CONSOLE", true},
      {"LPT0", true},
      {"con-4", true},
      {"4.0 beta", true},
      {"\xC3\xA4" "4.0", true},  // letters beyond ASCII
      {"COM¹¹", true},
      {"LPT⁴", true},  // no superscript beyond three counts
      {"CONOUT", true},
      {"CONIN$4", true},
      {"", false},
      {".", false},
      {"..", false},
      {"4.0.", false},
      {"4.0 ", false},
      {"nul", false},
      {"NUL", false},
      {"Com1", false},
      {"lpt3.2.0", false},
      {"nul.txt.x1", false},
      {"CON .1", false},
      {"aux  ", false},  // ends in a blank anyway
      {"prn.", false},
      {"COM¹", false},
      {"com².4.0", false},
      {"Lpt³ .1", false},
      {"CONIN$", false},
      {"conout$.4", false},
      {"ConOut$ .4", false},
      {std::string("4\x00" "1", 3), false},
      {"4\t1", false},
      {"4\x1F" "1", false},
      {"4\x7F" "1", false},  // DEL
      {"4.0.1\x7F", false},
      {"a\\b", false},
      {"a/b", false},
      {"c:x", false},
      {"4*", false},
      {"4?", false},
      {"4\"", false},
      {"<4", false},
      {"4>", false},
      {"4|1", false},
      {"%TEMP%", false},
      {"4.0.0-RC", false},  // the installed version in other letter case
      {"4.0.0-Rc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::CheckVersionText(c.next, installed).ok(), c.allowed) << '"' << c.next << '"';
  }
}

TEST(VersionText, ComparesLetterCaseThroughSimpleUpperCase) {
  // U+00E4 and U+00C4 are case twins; so are U+0131 (dotless i) and I, whose
  // simple upper form is I.
  EXPECT_FALSE(updater::CheckVersionText("4-\xC3\x84", "4-\xC3\xA4").ok());
  EXPECT_FALSE(updater::CheckVersionText("v\xC4\xB1", "VI").ok());
  // U+00DF has no simple upper form, so "SS" is no twin of it.
  EXPECT_TRUE(updater::CheckVersionText("SS", "\xC3\x9F").ok());
  // Bytes that are no UTF-8 compare as themselves.
  EXPECT_FALSE(updater::CheckVersionText("a\xFF", "A\xFF").ok());
  EXPECT_TRUE(updater::CheckVersionText("a\xFF", "A\xFE").ok());
  // The message names the version, its control characters escaped.
  EXPECT_NE(updater::CheckVersionText("nul", "4.0.0").text().find("\"nul\""), std::string::npos);
  EXPECT_EQ(updater::CheckVersionText("4.0\n2026/12/15 10:00:00 x\r", "4.0.0").text(),
            "version \"4.0\\n2026/12/15 10:00:00 x\\r\" cannot name a version folder: it holds a control character");
}

}  // namespace
