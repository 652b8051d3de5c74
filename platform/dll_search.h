// Where the process looks for a DLL that it, or a system DLL on its behalf,
// loads by a bare name.
#pragma once

#include "platform/error.h"

namespace platform::dll_search {

// Limits that search to the system folder: neither the program's own folder
// nor the current folder nor the search path is searched, so a DLL that lies
// beside the program under the name of one that a system DLL loads later is
// never taken. Where the system cannot limit the search (Windows before 8
// without its loader update), only the current folder is taken out of it.
// Both programs call this first in main, before anything loads a DLL.
Error KeepToSystemFolder();

}  // namespace platform::dll_search
