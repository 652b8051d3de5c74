// The start-up limit of the DLL search, with the system's calls given, so
// that a test can take the path of a system that lacks SetDefaultDllDirectories.
#pragma once

#include "platform/error.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryFn = BOOL(WINAPI*)(const wchar_t*);

// SetDefaultDllDirectories of kernel32, or null where the system lacks it.
SetDefaultDllDirectoriesFn FindSetDefaultDllDirectories();

// Searches only the system folder through `set_default`; when it is null,
// takes the current folder out of the search through `set_dll_directory`
// with an empty folder (a null one would give back the default search).
Error KeepDllSearchToSystemFolder(SetDefaultDllDirectoriesFn set_default, SetDllDirectoryFn set_dll_directory);

}  // namespace platform::win32
