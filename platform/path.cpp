/*
 * Splits a Windows path text into its leading volume and the rest, and builds every other
 * operation on those two pieces. MakePlain rewrites the rest element by element. Join and Parent
 * cut or glue texts and hand them to MakePlain. IsAbsolutePlain accepts a text only when MakePlain
 * would leave it unchanged, and Extended and ForSystem rely on that check so that only such a text
 * gets the literal prefix.
 */
#include "platform/path.h"

namespace platform::path {

// Worked examples: "C:\x" gives 2, "\\?\C:\a" gives 6 (the prefix plus "C:"), and "\\srv\sh\x"
// gives 8, the end of the share name.
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // "\\.\C:" or "\\?\C:": the device or literal prefix and the element after it.
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == '.' || p[2] == '?') &&
      IsSeparator(p[3]) && !IsSeparator(p[4])) {
    std::size_t i = 5;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    return i;
  }
  // "\\server\share": two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    std::size_t i = 3;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    // A share name must follow the server's separator. Without one, as in "\\srv" or "\\srv\", no
    // branch matches and the result is 0.
    if (i + 1 < p.size() && !IsSeparator(p[i + 1])) {
      ++i;
      while (i < p.size() && !IsSeparator(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

// "out" holds the result so far. "floor" is where the first element goes (after the root's
// backslash when rooted), and "dotdot" is the end of any leading ".." run, so a later ".." strips
// only elements written after it.
std::string MakePlain(std::string_view p) {
  const std::size_t volume_length = VolumeLength(p);
  std::string out(p.substr(0, volume_length));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = p.substr(volume_length);
  if (rest.empty()) {
    // A share alone is its own root; a drive alone means its current folder.
    if (volume_length > 2) return out;
    return out + ".";
  }

  const bool rooted = IsSeparator(rest[0]);
  const std::size_t start = out.size();  // the body begins here
  if (rooted) out += '\\';
  const std::size_t floor = out.size();  // ".." never climbs past this
  std::size_t dotdot = floor;            // nor past leading ".." of a relative path
  std::size_t r = 0;
  const std::size_t n = rest.size();
  while (r < n) {
    if (IsSeparator(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || IsSeparator(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || IsSeparator(rest[r + 2]))) {
      r += 2;
      // Cuts back to the last backslash past dotdot: "C:\a\b" becomes "C:\a", and "C:\a" becomes
      // "C:\" because the search stops at floor.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > start) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > floor) out += '\\';
      for (; r < n && !IsSeparator(rest[r]); ++r) out += rest[r];
    }
  }
  // When nothing is left after the volume, as for "a\.." or "C:a\..", the result is "." or "C:.".
  if (out.size() == start) out += '.';
  return out;
}

// b is always appended after a, even when b is itself absolute. MakePlain then folds the doubled
// backslash when a already ends in one, so "C:\" and "x" give "C:\x".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return MakePlain(b);
  if (b.empty()) return MakePlain(a);
  std::string joined(a);
  joined += '\\';
  joined += b;
  return MakePlain(joined);
}

// Cuts p after its last separator past the volume and makes the folder part plain. It then puts
// the volume back in front, with slashes turned to backslashes.
std::string Parent(std::string_view p) {
  const std::size_t volume_length = VolumeLength(p);
  std::size_t i = p.size();
  while (i > volume_length && !IsSeparator(p[i - 1])) --i;
  std::string dir = MakePlain(p.substr(volume_length, i - volume_length));
  // A bare share with no folder after it is its own parent: "\\srv\sh" gives "\\srv\sh", not
  // "\\srv\sh.".
  if (dir == "." && volume_length > 2) return std::string(p.substr(0, volume_length));
  std::string out(p.substr(0, volume_length));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out + dir;
}

// With no separator the whole text comes back, so "C:x" gives "C:x" because the volume is not
// skipped. A trailing separator gives the empty text.
std::string_view Base(std::string_view p) {
  std::size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  return p.substr(i);
}

bool EqualAsciiNoCase(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool IsDeviceName(std::string_view name) {
  // A name without a dot is its own stem, since npos keeps the whole text.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualAsciiNoCase(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  // A port number: a digit 1 to 9, or a superscript one, two or three
  // (U+00B9, U+00B2, U+00B3 in UTF-8).
  const std::string_view number = stem.substr(3);
  const bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
  const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  if (!digit && !superscript) return false;
  const std::string_view prefix = stem.substr(0, 3);
  return EqualAsciiNoCase(prefix, "COM") || EqualAsciiNoCase(prefix, "LPT");
}

bool IsAbsolutePlain(std::string_view p) {
  const std::size_t volume = VolumeLength(p);
  // Device ("\\.\") and literal ("\\?\") prefixes are refused here because VolumeLength counts
  // them as volumes too.
  const bool drive = volume == 2 && p.size() > 2 && p[2] == '\\';
  const bool share = volume > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '?' && p[2] != '.';
  if (!drive && !share) return false;
  // Plainness is tested by round trip: any text that MakePlain would change, such as "C:\a\.\b" or
  // "C:\a\", fails.
  if (p.find('/') != std::string_view::npos || MakePlain(p) != p) return false;
  std::size_t start = volume;
  while (start < p.size()) {
    std::size_t end = p.find('\\', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(start, end - start);
    if (!element.empty() && (element.back() == '.' || element.back() == ' ')) return false;
    // A trailing dot or blank fails in any element, as in "C:\a.\b". Only the last element is
    // checked for a device name.
    if (end == p.size() && IsDeviceName(element)) return false;
    start = end + 1;
  }
  return true;
}

// Examples: "C:\x" gives "\\?\C:\x", and "\\srv\sh\x" gives "\\?\UNC\srv\sh\x".
std::string Extended(std::string_view p) {
  if (!IsAbsolutePlain(p)) return std::string(p);
  if (p[1] == ':') return "\\\\?\\" + std::string(p);
  return "\\\\?\\UNC\\" + std::string(p.substr(2));
}

// A long text that IsAbsolutePlain refuses still comes back unchanged, through Extended.
std::string ForSystem(std::string_view p) {
  if (p.size() < kPlainFormLimit) return std::string(p);
  return Extended(p);
}

}  // namespace platform::path
