// The version information of the built programs, read back as Explorer's
// Properties read it (GetFileVersionInfoW, VerQueryValueW).
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/unicode.h"
#include "windows_test_support.h"

namespace ts = test_support;

namespace {

// Holds the block that GetFileVersionInfoW filled; both methods query it with VerQueryValueW.
struct VersionInfo {
  std::vector<char> block;

  // A string of the first translation's table, or nothing.
  std::optional<std::string> String(const char* name) const {
    struct Translation {
      WORD language, code_page;
    };
    Translation* translation = nullptr;
    UINT size = 0;
    void* data = const_cast<char*>(block.data());
    // The first language and code-page pair picks the string table; the size check refuses a
    // missing or empty translation list.
    if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &size) ||
        size < sizeof(Translation)) {
      return std::nullopt;
    }
    wchar_t key[64];
    // For language 0x0409 and code page 0x04b0, this gives "\StringFileInfo\040904b0\ProductName";
    // %hs takes the narrow name.
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%hs", translation->language, translation->code_page, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(data, key, reinterpret_cast<void**>(&value), &size)) return std::nullopt;
    // The size counts the final zero.
    return platform::unicode::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(value), size > 0 ? size - 1 : 0));
  }

  // The numeric file and product versions as "a.b.c.d".
  std::pair<std::string, std::string> Numbers() const {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    // The root query "\" yields the fixed numeric part; when it fails, the result is a pair of
    // empty strings, which differs from every expected pair.
    if (!VerQueryValueW(const_cast<char*>(block.data()), L"\\", reinterpret_cast<void**>(&fixed), &size)) return {};
    auto text = [](DWORD ms, DWORD ls) {
      return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) + "." +
             std::to_string(LOWORD(ls));
    };
    return {text(fixed->dwFileVersionMS, fixed->dwFileVersionLS),
            text(fixed->dwProductVersionMS, fixed->dwProductVersionLS)};
  }
};

VersionInfo Read(const std::string& relative) {
  const std::u16string wide = platform::unicode::Utf8ToUtf16(ts::BuildPath(relative));
  const std::wstring path(wide.begin(), wide.end());
  VersionInfo info;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  // EXPECT rather than ASSERT lets the caller go on with an empty block, and the case's other
  // checks then fail and show which fields are missing.
  EXPECT_NE(size, 0u) << relative << " carries no version information";
  if (size == 0) return info;
  info.block.resize(size);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.block.data())) << relative;
  return info;
}

}  // namespace

// The same text is expected for ProductVersion and FileVersion, and the same numbers for both
// numeric versions. The updater has no version strings (nullopt) but still has the numbers
// 0.0.0.0.
TEST(VersionInformation, NamesTheProductAndTheLaunchersVersion) {
  const struct {
    const char* program;
    const char* product;
    const char* description;
    std::optional<std::string> version;  // ProductVersion and FileVersion
    const char* numbers;
  } cases[] = {
      {"bin\\updater.exe", "Harrowmere", "Harrowmere updater", std::nullopt, "0.0.0.0"},
      {"bin\\launcher.exe", "Harrowmere", "Harrowmere launcher", "4.0.0", "4.0.0.0"},
      {"variants\\e2e-4.0.1\\launcher.exe", "Harrowmere", "Harrowmere launcher", "4.0.1", "4.0.1.0"},
      {"variants\\launcher-no-version\\launcher.exe", "Harrowmere", "Harrowmere launcher", "no_version_provided",
       "0.0.0.0"},
      // At most four numbers, each up to 65535, taken until one does not parse.
      {"variants\\launcher-long-version\\launcher.exe", "Harrowmere", "Harrowmere launcher", "12.3.4.5.6-rc",
       "12.3.4.5"},
      {"variants\\launcher-odd-version\\launcher.exe", "H\xC3\xA4rrow\\mere \"q\"", "H\xC3\xA4rrow\\mere \"q\" launcher",
       "65535.70000.1 \"\xCE\xB2\" \\x41 \xF0\x9F\x99\x82", "65535.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const VersionInfo info = Read(c.program);
    EXPECT_EQ(info.String("ProductName"), c.product);
    EXPECT_EQ(info.String("FileDescription"), c.description);
    EXPECT_EQ(info.String("ProductVersion"), c.version);
    EXPECT_EQ(info.String("FileVersion"), c.version);
    EXPECT_EQ(info.Numbers(), std::make_pair(std::string(c.numbers), std::string(c.numbers)));
  }
}
