/*
 * Converts between UTF-8, UTF-16 and code points, and maps code points through sorted case tables.
 * DecodeUtf8 is the single decoder: every other routine walks its input through it, and a failed
 * decode gives kReplacement with a length of one byte. MapUtf8 copies such bytes through unchanged
 * while it maps valid characters, and EqualFold compares them byte for byte.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <iterator>

namespace platform::unicode {
namespace {

struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "unicode_tables.inc"

// The binary search needs each table sorted by from in ascending order. A code point absent from
// the table maps to itself.
template <std::size_t N>
char32_t Lookup(const CaseMapping (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return (it != std::end(table) && it->from == cp) ? it->to : cp;
}

template <class Map>
std::string MapUtf8(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t cp = DecodeUtf8(s, i, n);
    // A kReplacement result counts as a real character only when it took three bytes equal to this
    // literal. Any other is a decode failure, and its single byte is copied unmapped.
    if (cp == kReplacement && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out.append(s.substr(i, n));  // not valid UTF-8: kept as it is
    } else {
      AppendUtf8(out, map(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace

// pos must be below s.size(). On failure length stays 1, so callers skip one byte: lead bytes C0,
// C1 and F5 to FF, a truncated or broken sequence, an overlong form, a surrogate, or a value above
// 0x10FFFF. Example: E0 80 80 builds 0, below the 0x800 minimum, so it gives kReplacement.
char32_t DecodeUtf8(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (pos + n > s.size()) return kReplacement;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  length = n;
  return cp;
}

// Chooses one to four bytes by the size of cp; cp is expected to be at most 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t cp = DecodeUtf8(s, i, n);
    i += n;
    // Characters above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00. Each invalid byte becomes one kReplacement unit.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate directly followed by a low one is joined: 0xD83D, 0xDE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate unit becomes kReplacement.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

char32_t SimpleLower(char32_t cp) { return Lookup(kSimpleLower, cp); }
char32_t SimpleUpper(char32_t cp) { return Lookup(kSimpleUpper, cp); }
char32_t SimpleFold(char32_t cp) { return Lookup(kSimpleFold, cp); }

std::string ToSimpleLower(std::string_view s) { return MapUtf8(s, SimpleLower); }
std::string ToSimpleUpper(std::string_view s) { return MapUtf8(s, SimpleUpper); }

// Walks both texts in step, one character each, so texts of different byte lengths can be equal
// when their folded characters match. Invalid bytes must be identical on both sides. The texts are
// equal only when both run out together.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n = 0, m = 0;
    const char32_t ca = DecodeUtf8(a, i, n);
    const char32_t cb = DecodeUtf8(b, j, m);
    if (ca == kReplacement || cb == kReplacement) {
      if (a.substr(i, n) != b.substr(j, m)) return false;
    } else if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) {
      return false;
    }
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform::unicode
