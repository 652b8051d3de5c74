// Texts from outside (archive entry names, manifest contents, addresses)
// inside messages: their control characters written as escapes, so that a
// message that reaches the log stays one line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text with every ASCII control character written as an escape: LF as
// \n, CR as \r, tab as \t, every other byte below 0x20 and 0x7F as \xNN
// (two capital hex digits). Every other byte stays as it is.
std::string EscapeControls(std::string_view text);

// A message of the system's (an error code's text) as one line of a message
// of ours: without the line ends and blanks at its end, and with every
// control character within it written as EscapeControls() does.
std::string MessageLine(std::string_view message);

}  // namespace platform
