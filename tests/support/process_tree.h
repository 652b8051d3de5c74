// The process trees of the programs that a test program starts, so that the
// test runner (wine-run) can tell which failure a death of wine caused. Each
// program started carries a token of its own in HARROWMERE_TREE, which its
// own children inherit; the journal that HARROWMERE_TREE_JOURNAL names gets
// a line for each tree whose result the test took, and for each program that
// did not start. Outside that runner there is no journal and nothing is
// written.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace test_support::tree {

inline constexpr wchar_t kVariable[] = L"HARROWMERE_TREE";

// A token that no other tree of this run bears.
inline std::wstring NewToken() {
  static LONG count = 0;
  return std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(InterlockedIncrement(&count));
}

// Our environment block with HARROWMERE_TREE set to `token`, for
// CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
inline std::vector<wchar_t> EnvironmentWith(const std::wstring& token) {
  std::vector<wchar_t> block;
  const std::wstring name = std::wstring(kVariable) + L"=";
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry != L'\0'; entry += wcslen(entry) + 1) {
      if (_wcsnicmp(entry, name.c_str(), name.size()) != 0) block.insert(block.end(), entry, entry + wcslen(entry) + 1);
    }
    FreeEnvironmentStringsW(ours);
  }
  const std::wstring entry = name + token;
  block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  block.push_back(L'\0');
  return block;
}

inline void Note(const std::wstring& line) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"HARROWMERE_TREE_JOURNAL", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  HANDLE journal = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (journal == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  std::string bytes(text.begin(), text.end());  // tokens and numbers: ASCII
  DWORD written = 0;
  ::WriteFile(journal, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(journal);
}

// The test took the result of the tree `token`.
inline void Taken(const std::wstring& token) { Note(L"taken " + token); }

// The program of the tree `token` did not start: CreateProcess failed with `error`.
inline void FailedStart(const std::wstring& token, DWORD error) {
  Note(L"failed-start " + token + L" " + std::to_wstring(error));
}

}  // namespace test_support::tree
