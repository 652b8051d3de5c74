/*
 * Checks two text helpers: EscapeControls writes bytes below 0x20, and 0x7F, as escapes and leaves
 * every other byte as it is, and MessageLine trims a message's trailing line ends and spaces
 * before escaping what remains.
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(EscapeControls, WritesEveryAsciiControlCharacterAsAnEscape) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain 4.0.1 http://h/a?b=c", "plain 4.0.1 http://h/a?b=c"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x00\x01\x1B\x1F\x7F", 5), "\\x00\\x01\\x1B\\x1F\\x7F"},
      {"\r\n2026/12/15 10:00:00 forged", "\\r\\n2026/12/15 10:00:00 forged"},
      {"back\\slash and \\n as written", "back\\slash and \\n as written"},
      {"na\xC3\xAFve \xFF\xC2\x85 ~", "na\xC3\xAFve \xFF\xC2\x85 ~"},  // bytes from 0x80 up stay
      {"", ""},
  };
  // Backslashes already in the input stay single, so a written "\n" looks the same as an escaped
  // newline.
  for (const auto& c : cases) EXPECT_EQ(platform::EscapeControls(c.in), c.out) << c.in;
}

TEST(MessageLine, DropsTheFinalLineEndAndEscapesTheOthers) {
  const std::pair<const char*, const char*> cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"Access is denied. \r\n\r\n", "Access is denied."},
      {"The first line.\r\nThe second line.\r\n", "The first line.\\r\\nThe second line."},
      {"A\ttab and a bell\a.", "A\\ttab and a bell\\x07."},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(platform::MessageLine(message), line) << message;
}
