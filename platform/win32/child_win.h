// Creating child processes that inherit exactly the handles they are given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

// Starts `program` (a full path; no search path) with the command line
// cmdline::Compose(program, args), the caller's current folder and
// environment, no window or console options, and the given standard
// handles, which must be inheritable. No other handle of the caller is
// inherited. Gives the process handle.
std::pair<Handle, Error> CreateChild(const std::string& program, const std::vector<std::string>& args,
                                     HANDLE std_in, HANDLE std_out, HANDLE std_err);

// The null device, opened inheritable for reading or for writing.
Handle OpenNullDevice(bool for_writing);

}  // namespace platform::win32
