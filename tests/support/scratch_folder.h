// Scratch folders and small file helpers for the file-system tests under
// wine. Folders holding symbolic links are made beforehand by
// make_link_fixtures.sh on the host, since a Windows program under wine
// cannot make one.
#pragma once

#include <windows.h>
#undef RemoveDirectory
#undef CreateDirectory
#undef CopyFile

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"
#include "test_config.h"

namespace scratch {

inline std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Under(const std::string& relative) {
  std::string out = "Z:" + std::string(test_config::kBuildDir) + "/test-scratch/" + relative;
  for (char& c : out) c = c == '/' ? '\\' : c;
  return out;
}

// Deletes a tree of plain files and folders, read-only ones too.
inline void Wipe(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD a = GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(wide.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((wide + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::u16string u(name.begin(), name.end());
      Wipe(path + "\\" + platform::unicode::Utf16ToUtf8(u));
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(wide.c_str());
}

inline void MakeFolder(const std::string& path) { ASSERT_TRUE(CreateDirectoryW(Wide(path).c_str(), nullptr)) << path; }

// A fresh, empty folder build/<preset>/test-scratch/<name> (no links in it).
inline std::string Fresh(const std::string& name) {
  const std::string dir = Under(name);
  Wipe(dir);
  for (std::size_t i = 3; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '\\') CreateDirectoryW(Wide(dir.substr(0, i)).c_str(), nullptr);
  }
  return dir;
}

// A folder that make_link_fixtures.sh prepared, links included.
inline std::string Linked(const std::string& name) { return Under("links/" + name); }

// Whether this runs under wine, which cannot delete a symbolic link itself.
inline bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline void Put(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD wrote = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  CloseHandle(h);
}

// The file's bytes, or "<missing>".
inline std::string Get(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  static char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

inline bool Present(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

inline bool IsReadOnly(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

inline void SetReadOnly(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), a | FILE_ATTRIBUTE_READONLY)) << path;
}

// Holds a file open with the given sharing while the object lives.
class Held {
 public:
  Held(const std::string& path, DWORD access, DWORD share)
      : h_(CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << path;
  }
  ~Held() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Write(const std::string& bytes) {
    DWORD wrote = 0;
    ::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  }

 private:
  HANDLE h_;
};

}  // namespace scratch
