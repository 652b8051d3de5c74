/*
 * Tests CheckDigestText, which accepts exactly 64 hexadecimal digits in either case; any other
 * text gives an error that starts with a fixed manifest prefix, names either the byte count or the
 * text with control and non-ASCII bytes escaped, and stays under 200 characters. It also tests
 * SameDigest, which ignores letter case and nothing else.
 */
#include "updater/updater/digest_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using updater::CheckDigestText;
using updater::SameDigest;

const std::string kLower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The digits of kLower with some letters in upper case.
const std::string kMixed = "BA7816BF8f01cfea414140DE5DAE2223b00361a396177a9cb410ff61f20015AD";

// kLower with `part` written over it from `at` on.
std::string Spoilt(std::size_t at, std::string_view part) {
  std::string text = kLower;
  // The replaced span has the same length as part, so the text stays 64 bytes; for example,
  // Spoilt(62, "\xC3\xA4") swaps the last two bytes for one two-byte letter.
  text.replace(at, part.size(), part);
  return text;
}

TEST(DigestText, AllowsOnly64HexDigits) {
  const struct {
    std::string text;
    const char* message_part;  // nullptr when the text is allowed
  } cases[] = {
      {kLower, nullptr},
      {kMixed, nullptr},
      {std::string(64, '0'), nullptr},
      {std::string(64, 'F'), nullptr},
      {"", "0 bytes where 64 hexadecimal digits belong"},
      {kLower.substr(1), "63 bytes where"},
      {kLower + "0", "65 bytes where"},
      {Spoilt(0, " "), "holds a character that is no hexadecimal digit"},
      {Spoilt(63, "g"), "holds a character"},
      {Spoilt(0, "0x"), "holds a character"},
      {Spoilt(62, "\xC3\xA4"), "holds a character"},  // a letter beyond ASCII
      {Spoilt(63, std::string_view("\0", 1)), "\\x00\" holds a character"},
      {Spoilt(63, "\n"), "\\n\" holds a character"},  // stays one log line
      {Spoilt(0, "sha256:"), "holds a character"},
      {std::string(100000, 'a'), "100000 bytes where"},
  };
  for (const auto& c : cases) {
    const platform::Error error = CheckDigestText(c.text);
    if (c.message_part == nullptr) {
      EXPECT_FALSE(error) << c.text << ": " << error.text();
      continue;
    }
    ASSERT_TRUE(error) << c.text;
    // rfind at position 0 returning 0 means the text starts with this prefix.
    EXPECT_EQ(error.text().rfind("manifest: Packages.Win.Sha256 is no SHA-256 digest: ", 0), 0u) << error.text();
    EXPECT_NE(error.text().find(c.message_part), std::string::npos) << error.text();
    // The 100000-byte case shows that long input is cut short in the message.
    EXPECT_LT(error.text().size(), 200u);  // a long text is not shown whole
  }
}

TEST(DigestText, SameDigestIgnoresLetterCaseOnly) {
  EXPECT_TRUE(SameDigest(kLower, kLower));
  EXPECT_TRUE(SameDigest(kLower, kMixed));
  // One differing digit, or a missing one, makes digests differ.
  EXPECT_FALSE(SameDigest(kLower, kLower.substr(0, 63) + "e"));
  EXPECT_FALSE(SameDigest(kLower, kLower.substr(1)));
}

}  // namespace
