/*
 * Converts between UTF-8 and the UTF-16 used by Win32, turns system error codes into Error values,
 * and loads system DLLs only from the system folder. SystemPath runs path::ForSystem and then
 * Wide; LastError feeds GetLastError into SystemError, which builds on SystemMessage.
 * LoadSystemLibrary keeps each loaded module in a map guarded by a mutex, so concurrent first uses
 * load a DLL once and later lookups reuse it.
 */
#include "platform/win32/win32.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/unicode.h"

namespace platform::win32 {

// Copies the UTF-16 code units one by one into a wstring, as wchar_t is 16 bits on Windows.
std::wstring Wide(std::string_view utf8) {
  const std::u16string u = unicode::Utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view utf16) {
  return unicode::Utf16ToUtf8(std::u16string(utf16.begin(), utf16.end()));
}

std::wstring SystemPath(std::string_view path) { return Wide(path::ForSystem(path)); }

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself, and LocalFree below releases it whether or not any
  // text came back.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = MessageLine(Narrow(std::wstring_view(buffer, n)));
  }
  if (buffer != nullptr) LocalFree(buffer);
  // With no system text, the code is shown in hex; for example, 0x1F gives "error 0x0000001F".
  if (text.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error 0x%08lX", static_cast<unsigned long>(code));
    text = fallback;
  }
  return text;
}

Error SystemError(const std::string& op, const std::string& path, DWORD code) {
  // With no path, the text is "op: message".
  if (path.empty()) return Error::Failed(op + ": " + SystemMessage(code));
  return OpError(op, path, SystemMessage(code));
}

Error LastError(const std::string& op, const std::string& path) {
  return SystemError(op, path, GetLastError());
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  static std::mutex mutex;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second;
  // Loaded modules are never freed, so cached handles and the function pointers taken from them
  // stay valid for the whole process.
  HMODULE module = LoadFromSystemFolder(name, LoadLibraryExW);
  if (module == nullptr) throw Failure(LastError("load library", Narrow(name)));
  loaded.emplace(name, module);
  return module;
}

HMODULE LoadFromSystemFolder(const wchar_t* name, LoadLibraryExFn load) {
  HMODULE module = load(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Only ERROR_INVALID_PARAMETER is taken to mean a loader that lacks the flag; any other failure
  // returns null as it is.
  if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // A loader that does not know the flag.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // A return of MAX_PATH or more is the size needed, which does not fit, so the load is not tried.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, n) + L"\\" + name;
  return load(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace platform::win32
