// UTF-8 / UTF-16 conversion and the simple Unicode case mappings.
// The mappings come from tables generated from the Unicode character
// database at build time; no locale or C library is consulted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[pos]. Returns the code point and sets
// `length` to the bytes it took; an invalid or truncated sequence, an
// encoded surrogate or an overlong form gives kReplacement for one byte.
char32_t DecodeUtf8(std::string_view s, std::size_t pos, std::size_t& length);
void AppendUtf8(std::string& out, char32_t cp);

// Invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);
char32_t SimpleFold(char32_t cp);

// Maps every character of a UTF-8 text; bytes that are no valid UTF-8
// stay as they are.
std::string ToSimpleLower(std::string_view s);
std::string ToSimpleUpper(std::string_view s);

// Equal under the simple case folding, character by character.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::unicode
