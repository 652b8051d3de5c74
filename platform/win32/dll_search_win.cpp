#include "platform/win32/dll_search_win.h"

#include "platform/dll_search.h"

namespace platform::win32 {

SetDefaultDllDirectoriesFn FindSetDefaultDllDirectories() {
  // Resolved at run time: importing it would keep the programs from starting
  // on a system that lacks it.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(kernel32, "SetDefaultDllDirectories");
  return reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(proc));
}

Error KeepDllSearchToSystemFolder(SetDefaultDllDirectoriesFn set_default, SetDllDirectoryFn set_dll_directory) {
  if (set_default != nullptr) {
    if (!set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) return LastError("limit the DLL search to the system folder", "");
    return Error();
  }
  if (!set_dll_directory(L"")) return LastError("take the current folder out of the DLL search", "");
  return Error();
}

}  // namespace platform::win32

namespace platform::dll_search {

Error KeepToSystemFolder() {
  return win32::KeepDllSearchToSystemFolder(win32::FindSetDefaultDllDirectories(), SetDllDirectoryW);
}

}  // namespace platform::dll_search
