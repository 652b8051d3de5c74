// Shared helpers of the Win32 layer. Only files in platform/win32 include this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A path as every Win32 file function here takes it: in UTF-16, and in the
// extended-length form where it may pass the plain form's limit
// (path::ForSystem). Error texts keep the caller's own path.
std::wstring SystemPath(std::string_view path);

// The system's text for an error code as one line (platform::MessageLine).
std::string SystemMessage(DWORD code);

// "op path: reason" for the given code, or for GetLastError().
Error SystemError(const std::string& op, const std::string& path, DWORD code);
Error LastError(const std::string& op, const std::string& path);

// Loads a DLL from the system folder only, never from the program's own
// folder or the search path. Raises a Failure when it cannot be loaded.
HMODULE LoadSystemLibrary(const wchar_t* name);

// The load itself, with LoadLibraryExW passed in (a test passes one that
// lacks LOAD_LIBRARY_SEARCH_SYSTEM32, as Windows 7 without its loader
// update does): the system folder's flag, else the DLL's full path in the
// system folder, whose own imports then come from that folder first.
using LoadLibraryExFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
HMODULE LoadFromSystemFolder(const wchar_t* name, LoadLibraryExFn load);

// A function of a system DLL, loaded on first use. Raises when missing.
template <class Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  FARPROC proc = GetProcAddress(LoadSystemLibrary(dll), name);
  if (proc == nullptr) {
    throw Failure(SystemError(std::string("load ") + name + " from", Narrow(dll), GetLastError()));
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win32
