// Where a DLL loaded by its bare name comes from after the programs' first
// step in main, and without it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/unicode.h"
#include "platform/win32/dll_search_win.h"
#include "platform/win32/win32.h"
#include "windows_test_support.h"

namespace ts = test_support;

namespace {

// Goes through UTF-16 and copies the units into wchar_t, which is 16 bits on Windows.
std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// Lowercases ASCII letters only, so that paths the loader reports can be compared with paths built
// here whatever their case, e.g. "C:\Windows" against "c:\windows".
std::string Lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// The search path of this process, with `folder` first, while it lives; the
// programs it starts inherit it.
class PathFirst {
 public:
  // 32768 wide characters is the largest environment value. had_ is true only when PATH was set
  // and fit, and only then does the new value keep the old one after a ";".
  explicit PathFirst(const std::string& folder) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", buffer, 32768);
    had_ = n > 0 && n < 32768;
    if (had_) old_.assign(buffer, n);
    SetEnvironmentVariableW(L"PATH", (Wide(folder) + (had_ ? L";" + old_ : L"")).c_str());
  }
  // Puts the old PATH back, or removes the variable when none was kept.
  ~PathFirst() { SetEnvironmentVariableW(L"PATH", had_ ? old_.c_str() : nullptr); }
  // Not copyable, so exactly one object puts PATH back.
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  bool had_ = false;
  std::wstring old_;
};

// Shared by the two recording functions below: each case clears calls and sets succeed before the
// step runs.
std::vector<std::string> calls;
BOOL succeed = TRUE;

// Records the flags in decimal; 2048 is LOAD_LIBRARY_SEARCH_SYSTEM32, 0x800.
BOOL WINAPI RecordSetDefault(DWORD flags) {
  calls.push_back("SetDefaultDllDirectories " + std::to_string(flags));
  // Sets a last error on failure so that the step has a system message to report, which must equal
  // `invalid` below.
  if (!succeed) SetLastError(ERROR_INVALID_PARAMETER);
  return succeed;
}

BOOL WINAPI RecordSetDllDirectory(const wchar_t* folder) {
  calls.push_back(folder == nullptr ? "SetDllDirectoryW null"
                                    : "SetDllDirectoryW \"" + platform::win32::Narrow(folder) + "\"");
  if (!succeed) SetLastError(ERROR_INVALID_PARAMETER);
  return succeed;
}

}  // namespace

// Wine still searches the current folder after SetDllDirectoryW(L""), which
// Windows takes out of the search, so the step for a system without
// SetDefaultDllDirectories is checked by the calls it makes.
TEST(DllSearch, TheFirstStepAsksTheSystemForTheSystemFolderOrTakesTheCurrentFolderOut) {
  const std::string invalid = platform::win32::SystemMessage(ERROR_INVALID_PARAMETER);
  const struct {
    bool has_set_default;
    BOOL succeeds;
    const char* call;
    std::string error;
  } cases[] = {
      {true, TRUE, "SetDefaultDllDirectories 2048", ""},
      {false, TRUE, "SetDllDirectoryW \"\"", ""},
      {true, FALSE, "SetDefaultDllDirectories 2048", "limit the DLL search to the system folder: " + invalid},
      {false, FALSE, "SetDllDirectoryW \"\"", "take the current folder out of the DLL search: " + invalid},
  };
  for (const auto& c : cases) {
    calls.clear();
    succeed = c.succeeds;
    const platform::Error err = platform::win32::KeepDllSearchToSystemFolder(
        c.has_set_default ? RecordSetDefault : nullptr, RecordSetDllDirectory);
    // Exactly one call each time: SetDllDirectoryW is used only when no SetDefaultDllDirectories
    // is passed, and a failure is not retried the other way.
    EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.call;
    EXPECT_EQ(err.text(), c.error) << c.call;
  }
}

TEST(DllSearch, AfterStartUpABareNameComesFromTheSystemFolderOnly) {
  enum Where { kBeside, kCurrent, kPath };
  const struct {
    Where where;
    const char* step;
    bool loads;
  } cases[] = {
      {kBeside, "none", true},       {kBeside, "start-up", false}, {kCurrent, "none", true},
      {kCurrent, "start-up", false}, {kPath, "none", true},        {kPath, "start-up", false},
  };
  const char* names[] = {"beside the program", "in the current folder", "on the search path"};
  for (const auto& c : cases) {
    // A fresh tree per case, so a DLL copied for one case cannot be found in the next.
    const std::string root = ts::FreshFolder("dll-search");
    const std::string program = root + "\\program", current = root + "\\current", path = root + "\\path";
    const std::string folders[] = {program, current, path};
    for (const std::string& folder : folders) ts::MakeFolders(folder);
    ts::CopyFileTo(ts::BuildPath("bin\\dll_search_probe.exe"), program + "\\dll_search_probe.exe");
    // c.where indexes folders and names alike, in the enum's order, and the DLL is put in that one
    // folder only.
    const std::string dll = folders[c.where] + "\\beside_probe.dll";
    ts::CopyFileTo(ts::BuildPath("bin\\beside_probe.dll"), dll);
    // The path folder is first on PATH for the probe's run, and PATH is restored at the end of
    // each iteration.
    const PathFirst on_path(path);

    const ts::RunResult r = ts::Run(program + "\\dll_search_probe.exe",
                                    std::string("dll_search_probe.exe ") + c.step + " beside_probe.dll", current);
    const std::string what = std::string(names[c.where]) + ", step " + c.step;
    EXPECT_EQ(r.exit_code, 0u) << what << ": " << r.err;
    if (c.loads) {
      // Without the step, the loader finds the DLL where it was put, and the probe prints the full
      // path of what it loaded.
      EXPECT_EQ(Lower(r.out), Lower("loaded " + dll)) << what;
    } else {
      // ERROR_MOD_NOT_FOUND, "The specified module could not be found." (wine: "Module not found.").
      EXPECT_EQ(r.out.rfind("not loaded: error 126: ", 0), 0u) << what << ": " << r.out;
    }
  }
}

TEST(DllSearch, AfterStartUpASystemDllStillLoadsByItsBareName) {
  const ts::RunResult r =
      ts::Run(ts::BuildPath("bin\\dll_search_probe.exe"), "dll_search_probe.exe start-up winhttp.dll");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  // The system DLL is still found by its bare name after the step; the comparison is case-blind.
  EXPECT_EQ(Lower(r.out), "loaded c:\\windows\\system32\\winhttp.dll");
}

namespace {

// A loader without LOAD_LIBRARY_SEARCH_SYSTEM32, as Windows 7 without its
// loader update has: it refuses the flag as an invalid parameter.
std::vector<std::pair<std::wstring, DWORD>> loads;
// Records each load and refuses LOAD_LIBRARY_SEARCH_SYSTEM32 the way such a loader does; any other
// load goes to the real LoadLibraryExW.
HMODULE WINAPI LoaderWithoutTheFlag(LPCWSTR name, HANDLE file, DWORD flags) {
  loads.emplace_back(name, flags);
  if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(name, file, flags);
}

}  // namespace

TEST(DllSearch, ASystemDllLoadsByItsFullPathWhereTheLoaderLacksTheSystemFolderFlag) {
  loads.clear();
  HMODULE module = platform::win32::LoadFromSystemFolder(L"winhttp.dll", LoaderWithoutTheFlag);
  ASSERT_NE(module, nullptr);
  wchar_t file[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, file, MAX_PATH);
  wchar_t system[MAX_PATH];
  const UINT m = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring expected = std::wstring(system, m) + L"\\winhttp.dll";
  EXPECT_EQ(Lower(platform::win32::Narrow(std::wstring(file, n))), Lower(platform::win32::Narrow(expected)));
  // Two loads: the bare name with the system-folder flag, which is refused, then the full path
  // under GetSystemDirectoryW with LOAD_WITH_ALTERED_SEARCH_PATH.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], std::make_pair(std::wstring(L"winhttp.dll"), DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32}));
  EXPECT_EQ(loads[1], std::make_pair(expected, DWORD{LOAD_WITH_ALTERED_SEARCH_PATH}));
  FreeLibrary(module);

  // Any other failure is the load's own: no second try.
  loads.clear();
  EXPECT_EQ(platform::win32::LoadFromSystemFolder(L"no-such-library-here.dll", LoadLibraryExW), nullptr);
  // The last error is the one the real loader set for the missing file, not an invalid parameter.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}
