#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace unicode = platform::unicode;

TEST(Unicode, SimpleMappingsComeFromTheCharacterDatabase) {
  EXPECT_EQ(unicode::ToSimpleLower("Harrowmere PROD"), "harrowmere prod");
  EXPECT_EQ(unicode::ToSimpleLower("\xC3\x84pfel"), "\xC3\xA4pfel");          // Ä -> ä
  EXPECT_EQ(unicode::ToSimpleLower("\xE2\x84\xAA"), "k");                    // Kelvin sign
  EXPECT_EQ(unicode::ToSimpleLower("\xC3\x9F"), "\xC3\x9F");                 // ß has no simple lower form
  EXPECT_EQ(unicode::ToSimpleUpper("\xC3\x9F"), "\xC3\x9F");                 // nor a simple upper one
  EXPECT_EQ(unicode::ToSimpleUpper("4.0.0-rc\xC3\xA4"), "4.0.0-RC\xC3\x84");
  EXPECT_EQ(unicode::ToSimpleLower("a\xFF" "B"), "a\xFF" "b");                // invalid bytes stay
  EXPECT_TRUE(unicode::EqualFold("Version", "VERSION"));
  EXPECT_TRUE(unicode::EqualFold("Version", "ver\xC5\xBFion"));              // long s
  EXPECT_TRUE(unicode::EqualFold("Mac", "MAC"));
  EXPECT_FALSE(unicode::EqualFold("Version", "Versions"));
  EXPECT_FALSE(unicode::EqualFold("Url", "Uri"));
}

TEST(Unicode, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(unicode::Utf8ToUtf16("a\xC3\xA4\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE4, 0xD83D, 0xDE00}));
  EXPECT_EQ(unicode::Utf16ToUtf8(std::u16string{u'a', 0xE4, 0xD83D, 0xDE00}), "a\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(unicode::Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));   // overlong
  EXPECT_EQ(unicode::Utf8ToUtf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // surrogate
  EXPECT_EQ(unicode::Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");  // lone surrogate
}
