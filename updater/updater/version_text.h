// The rule that an advertised version text must pass before it names a
// folder and files.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace updater {

// Whether `next` can serve as one plain folder name beside the installed
// version `current`. The error says why not: an empty text, "." or "..",
// a final dot or blank, a control character (below 0x20, or DEL), one of
// \ / : * ? " < > | or %, a device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM or LPT with a digit 1-9 or a superscript digit one to three,
// in any letter case, judged on the part before the first dot less its
// final blanks), or `current` apart from letter case (simple upper-case
// mapping).
platform::Error CheckVersionText(std::string_view next, std::string_view current);

}  // namespace updater
