// Lexical rules for Windows path texts. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace platform::path {

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the leading volume: "C:" (2), "\\server\share", or a "\\.\" or
// "\\?\" prefix with the element after it ("\\.\C:"), with either
// separator; 0 when there is none.
std::size_t VolumeLength(std::string_view p);

// The path made plain: the volume stays (slashes written as backslashes);
// a run of separators becomes one backslash; "." elements vanish; ".."
// removes the element before it, vanishes directly after the root and stays
// at the start of a relative path; no separator ends the result except at a
// root; an empty result is ".".
std::string MakePlain(std::string_view p);

// The two texts with one backslash between them, made plain. An empty
// element adds nothing; both empty give the empty text.
std::string Join(std::string_view a, std::string_view b);

// The text before the last separator, made plain: "C:\a\b.zip" gives
// "C:\a", "C:\x" gives "C:\", a bare name gives ".".
std::string Parent(std::string_view p);

// The text after the last separator.
std::string_view Base(std::string_view p);

// Equal with ASCII letters compared without regard to case, every other
// byte exactly (as Windows compares device names and file endings).
bool EqualAsciiNoCase(std::string_view a, std::string_view b);

// Whether a file name names a Windows device: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, and COM or LPT followed by a digit 1 to 9 or by one of the
// superscript digits U+00B9, U+00B2, U+00B3, in any letter case, judged on
// the part before the first dot less its final blanks ("nul", "lpt3.2.0",
// "CON .1" and "com¹.txt" do; "COM10" does not).
bool IsDeviceName(std::string_view name);

// Paths of this many characters or more may exceed what a Win32 file
// function takes in the plain form: MAX_PATH (260) with its terminating
// null, less the 12 that CreateDirectoryW keeps for an 8.3 name.
inline constexpr std::size_t kPlainFormLimit = 248;

// Whether `p` is an absolute path as the system itself would write it: a
// drive path ("C:\...") or a share path ("\\server\share..."), made plain,
// with backslashes alone, no element ending in a dot or a blank and a last
// element that names no device. Only such a path means the same file in the
// extended form, which the system takes literally.
bool IsAbsolutePlain(std::string_view p);

// The extended-length form of an absolute plain path: "\\?\" before a
// drive path, "\\?\UNC\" in place of a share path's leading "\\". Any
// other text (relative, already extended, a device path, not plain) comes
// back unchanged.
std::string Extended(std::string_view p);

// The text to hand a Win32 file function for `p`: its extended form when it
// is kPlainFormLimit bytes or longer (a UTF-8 text has never fewer bytes than
// UTF-16 units), else `p` itself, so that a short path means what it always
// meant.
std::string ForSystem(std::string_view p);

}  // namespace platform::path
