// Paths longer than MAX_PATH. Wine takes them in any form, so the test
// watches the form in which they reach the system: this program's imports of
// the Win32 file functions are redirected to recorders, and every path of
// more than 259 characters that any of them is handed must be in the
// extended form.
#include <windows.h>
#include <aclapi.h>
#undef CreateDirectory
#undef RemoveDirectory

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/unicode.h"
#include "updater/archive/archive.h"
#include "updater/directory/directory.h"
#include "updater/file/file.h"
#include "windows_test_support.h"
#include "zip_builder.h"

namespace {

namespace fs = platform::fs;
namespace ts = test_support;

// Recorders run on whatever thread calls the redirected function, so every read and write of
// `recorded` happens under this mutex.
std::mutex recorded_mutex;
// Each entry pairs the recorder's function name with a copy of one path it was handed, in call
// order; Record appends and TakeRecorded empties.
std::vector<std::pair<std::string, std::wstring>> recorded;  // function, path

// A null path is skipped because a std::wstring cannot be built from null; CreateProcessW, for
// one, may be handed a null application name or current folder.
void Record(const char* function, const wchar_t* path) {
  if (path == nullptr) return;
  std::lock_guard lock(recorded_mutex);
  recorded.emplace_back(function, path);
}

// Swapping in an empty list under the lock means each call returns only what was recorded since
// the previous call; SetUp relies on this to drop earlier tests' paths.
std::vector<std::pair<std::string, std::wstring>> TakeRecorded() {
  std::lock_guard lock(recorded_mutex);
  return std::exchange(recorded, {});
}

// One recorder per function: it notes the paths and calls the real one.
#define HARROWMERE_RECORDER(dll, name, result, params, args, ...) \
  decltype(&name) real_##name = nullptr;                          \
  result WINAPI Record##name params {                             \
    for (const wchar_t* p : {__VA_ARGS__}) Record(#name, p);      \
    return real_##name args;                                      \
  }

// Each use defines real_<name>, which Redirect fills, and Record<name> with the real signature;
// the trailing arguments list the parameters holding paths, such as both names for MoveFileExW and
// the application name and current folder for CreateProcessW.
HARROWMERE_RECORDER("kernel32.dll", CreateFileW, HANDLE,
                    (LPCWSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t),
                    (p, a, s, sa, d, f, t), p)
HARROWMERE_RECORDER("kernel32.dll", CreateDirectoryW, BOOL, (LPCWSTR p, LPSECURITY_ATTRIBUTES sa), (p, sa), p)
HARROWMERE_RECORDER("kernel32.dll", RemoveDirectoryW, BOOL, (LPCWSTR p), (p), p)
HARROWMERE_RECORDER("kernel32.dll", DeleteFileW, BOOL, (LPCWSTR p), (p), p)
HARROWMERE_RECORDER("kernel32.dll", MoveFileExW, BOOL, (LPCWSTR a, LPCWSTR b, DWORD f), (a, b, f), a, b)
HARROWMERE_RECORDER("kernel32.dll", MoveFileW, BOOL, (LPCWSTR a, LPCWSTR b), (a, b), a, b)
HARROWMERE_RECORDER("kernel32.dll", CopyFileW, BOOL, (LPCWSTR a, LPCWSTR b, BOOL f), (a, b, f), a, b)
HARROWMERE_RECORDER("kernel32.dll", CopyFileExW, BOOL,
                    (LPCWSTR a, LPCWSTR b, LPPROGRESS_ROUTINE r, LPVOID d, LPBOOL c, DWORD f), (a, b, r, d, c, f),
                    a, b)
HARROWMERE_RECORDER("kernel32.dll", GetFileAttributesW, DWORD, (LPCWSTR p), (p), p)
HARROWMERE_RECORDER("kernel32.dll", GetFileAttributesExW, BOOL, (LPCWSTR p, GET_FILEEX_INFO_LEVELS l, LPVOID i),
                    (p, l, i), p)
HARROWMERE_RECORDER("kernel32.dll", SetFileAttributesW, BOOL, (LPCWSTR p, DWORD a), (p, a), p)
HARROWMERE_RECORDER("kernel32.dll", FindFirstFileW, HANDLE, (LPCWSTR p, LPWIN32_FIND_DATAW d), (p, d), p)
HARROWMERE_RECORDER("kernel32.dll", FindFirstFileExW, HANDLE,
                    (LPCWSTR p, FINDEX_INFO_LEVELS l, LPVOID d, FINDEX_SEARCH_OPS o, LPVOID f, DWORD x),
                    (p, l, d, o, f, x), p)
HARROWMERE_RECORDER("kernel32.dll", CreateHardLinkW, BOOL, (LPCWSTR a, LPCWSTR b, LPSECURITY_ATTRIBUTES s),
                    (a, b, s), a, b)
HARROWMERE_RECORDER("kernel32.dll", CreateProcessW, BOOL,
                    (LPCWSTR p, LPWSTR c, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL i, DWORD f,
                     LPVOID e, LPCWSTR d, LPSTARTUPINFOW s, LPPROCESS_INFORMATION pi),
                    (p, c, pa, ta, i, f, e, d, s, pi), p, d)
HARROWMERE_RECORDER("advapi32.dll", GetNamedSecurityInfoW, DWORD,
                    (LPCWSTR p, SE_OBJECT_TYPE t, SECURITY_INFORMATION i, PSID* o, PSID* g, PACL* d, PACL* s,
                     PSECURITY_DESCRIPTOR* sd),
                    (p, t, i, o, g, d, s, sd), p)
HARROWMERE_RECORDER("advapi32.dll", SetNamedSecurityInfoW, DWORD,
                    (LPWSTR p, SE_OBJECT_TYPE t, SECURITY_INFORMATION i, PSID o, PSID g, PACL d, PACL s),
                    (p, t, i, o, g, d, s), p)
#undef HARROWMERE_RECORDER

// Points this program's import of `dll`!`name` at `recorder`, keeping the
// real function in `real`. A function the program does not import stays as
// it is: nothing here calls it.
template <class Fn>
void Redirect(const char* dll, const char* name, Fn recorder, Fn& real) {
  // Only the running executable's own import table is patched, so calls that other loaded modules
  // make to these functions are not recorded.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // e_lfanew is the offset of the NT headers from the image base, and the import directory's
  // VirtualAddress is likewise relative to that base.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The descriptor array ends at the first entry whose Name is 0.
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
    // Module names in the import table may be in any case, so the match ignores case.
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // Names are read from OriginalFirstThunk, the lookup table the loader leaves as it is; it runs
    // in step with FirstThunk, so entry i names slot i.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk
                                                                                     : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // The name table ends with a zero entry.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to match, so it is passed over.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD protection = 0;
      // The import address table may be read-only after loading; it is made writable for this one
      // pointer, and the old protection is put back at once.
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
      // Only the first redirect keeps the real address: on a second call the slot already holds
      // the recorder, and keeping that would make the recorder call itself without end.
      if (real == nullptr) real = reinterpret_cast<Fn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(recorder);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
    }
  }
}

// SetUpTestSuite calls this once, before any test runs; the patch lasts for the rest of the
// process.
void RedirectAll() {
#define HARROWMERE_REDIRECT(dll, name) Redirect(dll, #name, &Record##name, real_##name)
  HARROWMERE_REDIRECT("kernel32.dll", CreateFileW);
  HARROWMERE_REDIRECT("kernel32.dll", CreateDirectoryW);
  HARROWMERE_REDIRECT("kernel32.dll", RemoveDirectoryW);
  HARROWMERE_REDIRECT("kernel32.dll", DeleteFileW);
  HARROWMERE_REDIRECT("kernel32.dll", MoveFileExW);
  HARROWMERE_REDIRECT("kernel32.dll", MoveFileW);
  HARROWMERE_REDIRECT("kernel32.dll", CopyFileW);
  HARROWMERE_REDIRECT("kernel32.dll", CopyFileExW);
  HARROWMERE_REDIRECT("kernel32.dll", GetFileAttributesW);
  HARROWMERE_REDIRECT("kernel32.dll", GetFileAttributesExW);
  HARROWMERE_REDIRECT("kernel32.dll", SetFileAttributesW);
  HARROWMERE_REDIRECT("kernel32.dll", FindFirstFileW);
  HARROWMERE_REDIRECT("kernel32.dll", FindFirstFileExW);
  HARROWMERE_REDIRECT("kernel32.dll", CreateHardLinkW);
  HARROWMERE_REDIRECT("kernel32.dll", CreateProcessW);
  HARROWMERE_REDIRECT("advapi32.dll", GetNamedSecurityInfoW);
  HARROWMERE_REDIRECT("advapi32.dll", SetNamedSecurityInfoW);
#undef HARROWMERE_REDIRECT
}

// Copies each wchar_t into a char16_t, which holds because wchar_t is a 16-bit UTF-16 unit on
// Windows, then converts to UTF-8 for map values and failure messages.
std::string Narrow(const std::wstring& s) {
  return platform::unicode::Utf16ToUtf8(std::u16string(s.begin(), s.end()));
}

// rfind starting at position 0 can only match at the very start, so this checks for the `\\?\`
// prefix; for example, `\\?\C:\x` is extended and `C:\x` is not.
bool Extended(const std::wstring& path) { return path.rfind(L"\\\\?\\", 0) == 0; }

class LongPaths : public testing::Test {
 protected:
  static void SetUpTestSuite() { RedirectAll(); }
  // Drops whatever was recorded before this test, so each test sees only its own calls.
  void SetUp() override { TakeRecorded(); }

  // The functions that were handed a path of more than 259 characters, each
  // with the first such path that was not in the extended form ("" when all
  // were).
  static std::map<std::string, std::string> LongPathsByFunction() {
    // Operator[] creates an entry holding "" for the first long path a function gets, so a
    // function appears even when all of its long paths were extended.
    std::map<std::string, std::string> by_function;
    for (const auto& [function, path] : TakeRecorded()) {
      // 259 is MAX_PATH less the terminating null, the longest path the plain form allows.
      if (path.size() <= 259) continue;
      std::string& first_plain = by_function[function];
      // Only the first plain path is kept: with two 300-character paths, `\\?\C:\...` and then
      // `C:\...`, the entry holds the second one narrowed.
      if (first_plain.empty() && !Extended(path)) first_plain = Narrow(path);
    }
    return by_function;
  }
};

// Checks the recorders themselves: a 309-character plain path (3 + 300 + 6) handed straight to
// CreateFileW must come back in its plain form, which shows that the redirect took effect.
TEST_F(LongPaths, TheRecordersSeeAPlainLongPath) {
  const std::wstring plain = L"C:\\" + std::wstring(300, L'p') + L"\\x.txt";
  const HANDLE h = CreateFileW(plain.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The file is not expected to exist; a handle is closed only if the open succeeded.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The whole map must match, so no other function may have been handed a long path during this
  // test.
  EXPECT_EQ(LongPathsByFunction(), (std::map<std::string, std::string>{{"CreateFileW", Narrow(plain)}}));
}

TEST_F(LongPaths, EveryFileOperationHandsTheSystemTheExtendedForm) {
  const std::string base = ts::FreshFolder("long paths");
  const std::string top = base + "\\" + std::string(100, 'd');
  // deep is base plus 303 characters, and the assertion keeps every path built below it past 259
  // characters, whatever base's length.
  const std::string deep = top + "\\" + std::string(100, 'e') + "\\" + std::string(100, 'f');
  ASSERT_GT(deep.size(), 300u);

  // Folders, files, their attributes, identity, renaming and copying.
  ASSERT_EQ(fs::MkdirAll(deep, 0755).text(), "");
  ASSERT_EQ(updater::CreateDirectory(deep + "\\made\\below", 0755).text(), "");
  const std::string file = deep + "\\file.txt";
  {
    auto [out, err] = fs::Open(file, fs::kWriteOnly | fs::kCreate | fs::kTruncate, 0666);
    ASSERT_EQ(err.text(), "");
    EXPECT_EQ(out.Write("long", 4).second.text(), "");
    EXPECT_EQ(out.Close().text(), "");
  }
  EXPECT_EQ(fs::Stat(file).first.size, 4u);
  // Making the file read-only means the later removals also cover a read-only file.
  EXPECT_EQ(fs::Chmod(file, 0444).text(), "");
  EXPECT_EQ(updater::Copy(file, deep + "\\copy.txt").text(), "");
  EXPECT_TRUE(updater::Exists(deep + "\\copy.txt"));
  EXPECT_EQ(fs::Chmod(deep + "\\copy.txt", 0666).text(), "");
  EXPECT_EQ(fs::Rename(deep + "\\copy.txt", deep + "\\renamed.txt").text(), "");
  EXPECT_TRUE(fs::SameObject(file, file).first);
  {
    auto [folder, err] = fs::Open(deep, fs::kReadOnly, 0);
    ASSERT_EQ(err.text(), "");
    EXPECT_EQ(folder.ReadNames().first.size(), 3u);  // made, file.txt, renamed.txt
    EXPECT_EQ(folder.Close().text(), "");
  }

  // The lock, with its access list.
  {
    // The lock is released when it leaves scope at the end of this block, before the folder is
    // removed.
    auto [lock, err] = platform::lock::TryTake(deep + "\\%app.exe.lock");
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(lock.held());
  }

  // Unpacking.
  const std::string archive = deep + "\\package.zip";
  {
    auto [out, err] = fs::Open(archive, fs::kWriteOnly | fs::kCreate | fs::kTruncate, 0666);
    ASSERT_EQ(err.text(), "");
    // The entry's name alone adds 128 characters below unpacked, so the extracted file's path runs
    // well past the limit.
    const std::string bytes = zip_builder::Builder()
                                  .Add(zip_builder::Folder("sub/"))
                                  .Add(zip_builder::File("sub/" + std::string(120, 'g') + ".txt", "entry"))
                                  .Bytes();
    EXPECT_EQ(out.Write(bytes.data(), bytes.size()).second.text(), "");
    EXPECT_EQ(out.Close().text(), "");
  }
  EXPECT_EQ(updater::ExtractManager().ExtractArchive(archive, deep + "\\unpacked").text(), "");
  // 5 is the length of the entry's content, "entry".
  EXPECT_EQ(fs::Stat(deep + "\\unpacked\\sub\\" + std::string(120, 'g') + ".txt").first.size, 5u);

  // A signed program's check and a start. Wine starts no program whose path
  // passes MAX_PATH, so only the form handed over counts here.
  const std::string program = deep + "\\reply.exe";
  EXPECT_EQ(updater::Copy(ts::BuildPath("signed\\reply-a.exe"), program).text(), "");
  {
    auto [checked, err] = platform::signature::Check(program);
    EXPECT_EQ(err.text(), "");
  }
  // The run's result is ignored because the program is not expected to start; only the form of the
  // path CreateProcessW was handed is checked.
  platform::process::Run(program, {"test"}).second.Ignore();

  // Emptying and removing, read-only files among them.
  EXPECT_EQ(updater::RemoveDirectory(deep).text(), "");
  EXPECT_FALSE(updater::Exists(file));
  // Removing deep first and then top covers both removal routines with long paths.
  EXPECT_EQ(fs::RemoveAll(top).text(), "");
  EXPECT_FALSE(updater::Exists(top));

  const std::map<std::string, std::string> by_function = LongPathsByFunction();
  // Each function listed here must have been handed at least one long path; without this check the
  // test could pass because a path never reached the system at all.
  for (const char* used : {"CreateFileW", "CreateDirectoryW", "RemoveDirectoryW", "DeleteFileW", "MoveFileExW",
                           "GetFileAttributesW", "SetFileAttributesW", "CreateProcessW"}) {
    EXPECT_TRUE(by_function.count(used)) << used << " was handed no long path";
  }
  // Any "" means all of that function's long paths were extended; otherwise the first plain one is
  // printed.
  for (const auto& [function, first_plain] : by_function) {
    EXPECT_EQ(first_plain, "") << function << " was handed a long path in the plain form";
  }
}

}  // namespace
