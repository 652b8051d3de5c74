// The entry-name rule of the unpacking: which archive entry names may be
// written into a destination folder. Portable: it only reads texts.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace updater {

// Why an entry's name may not be unpacked into `dstDir`, or an empty text.
// `output` is the entry's output path (dstDir and name joined, made plain).
std::string RefusedEntryName(std::string_view name, std::string_view output, std::string_view dstDir);

// The unpacking's failure for a refused name ("archive entry "<name>" is
// refused: <why>"), or no error.
platform::Error CheckEntryName(std::string_view name, std::string_view output, std::string_view dstDir);

}  // namespace updater
