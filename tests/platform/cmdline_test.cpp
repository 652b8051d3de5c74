#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace cmdline = platform::cmdline;
using Words = std::vector<std::string>;

TEST(CommandLineSplit, FollowsTheWindowsRules) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"updater.exe", {"updater.exe"}},
      {"  a\tb  c ", {"a", "b", "c"}},
      {"\"C:\\Program Files\\App\\updater.exe\" test", {"C:\\Program Files\\App\\updater.exe", "test"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"x \"\"", {"x", ""}},
      {"a\\\\b", {"a\\\\b"}},           // backslashes not before a quote are literal
      {"a\\\\\"b c\"", {"a\\b c"}},      // a pair before a quote gives one; the quote opens
      {"a\\\"b c", {"a\"b", "c"}},       // an odd one makes the quote literal
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"a\"\"b c\"", {"a\"b", "c"}},   // "" inside quotes: a quote, and the stretch ends
      {"\"a b", {"a b"}},                // an open stretch runs to the end
      {"C:\\dir\\ test", {"C:\\dir\\", "test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdline::Split(c.line), c.words) << c.line;
}

TEST(CommandLineQuote, RoundTripsThroughSplit) {
  const char* args[] = {"test", "", "a b", "a\tb", "C:\\Program Files\\x\\", "say \"hi\"",
                        "back\\\\\"slash", "trailing\\", "\"", "--uninstallApplication", "%PATH% ü"};
  for (const char* a : args) {
    const std::string line = cmdline::Compose("C:\\dir with blank\\app.exe", {a});
    EXPECT_EQ(cmdline::Split(line), (Words{"C:\\dir with blank\\app.exe", a})) << line;
  }
  EXPECT_EQ(cmdline::Quote(""), "\"\"");
  EXPECT_EQ(cmdline::Quote("test"), "test");
  EXPECT_EQ(cmdline::Compose("C:\\a b\\x.exe", {""}), "\"C:\\a b\\x.exe\" \"\"");
}
