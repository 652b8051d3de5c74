// The standard streams, written as raw bytes (no line-end translation).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform::console {

Error WriteStdout(std::string_view bytes);
Error WriteStderr(std::string_view bytes);

}  // namespace platform::console
