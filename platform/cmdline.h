// Windows command lines: splitting into words and quoting arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::cmdline {

// Splits a command line by the Windows rules: blanks and tabs outside
// double quotes separate words and the quotes are removed; backslashes are
// literal except before a double quote, where each pair gives one backslash
// and an odd one makes the quote literal; inside a quoted stretch two double
// quotes in a row give one literal double quote and end the stretch.
// Blanks and tabs alone (or nothing) give no word.
std::vector<std::string> Split(std::string_view line);

// One argument as a command line holds it: as it is when it needs nothing,
// "" when empty, wrapped in double quotes when it holds a blank or a tab,
// with the backslashes before a double quote doubled and the quote escaped.
// Split gives the argument back.
std::string Quote(std::string_view arg);

// The program path and each argument, quoted, separated by one blank.
std::string Compose(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::cmdline
