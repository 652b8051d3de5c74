// Administrator marks in the compatibility-layer key of HKEY_LOCAL_MACHINE.
// The key is absent in a fresh wine prefix; the tests make and remove it
// (they share the registry: ctest runs them under one resource lock).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/unicode.h"
#include "updater/updater/marks.h"

namespace {

constexpr wchar_t kLayers[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

class Marks : public ::testing::Test {
 protected:
  void SetUp() override { RemoveKey(); }
  void TearDown() override { RemoveKey(); }

  static void RemoveKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLayers); }
  static bool KeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLayers, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  static HKEY CreateKey() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLayers, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  // The value's type and raw data, or type REG_NONE when it is missing.
  static std::pair<DWORD, std::string> Value(HKEY key, const std::string& name) {
    DWORD type = REG_NONE;
    char data[256];
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
        ERROR_SUCCESS) {
      return {REG_NONE, ""};
    }
    return {type, std::string(data, size)};
  }
};

// "RUNASADMIN" as UTF-16 with its terminating zero: 22 bytes.
const std::string kRunAsAdmin("R\0U\0N\0A\0S\0A\0D\0M\0I\0N\0\0\0", 22);

TEST_F(Marks, MissingKeyIsReportedAndNothingIsWritten) {
  const platform::Error error = updater::setRights("C:\\Apps\\Harrowmere\\4.1.0\\updater.exe");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text().substr(0, 16), "Open reg error: ") << error.text();
  EXPECT_GT(error.text().size(), 16u);
  updater::setRightsForVersion("C:\\Apps\\Harrowmere\\4.1.0");  // returns all the same
  EXPECT_FALSE(KeyExists());
}

TEST_F(Marks, BothProgramsOfTheVersionAreMarkedUnderTheirExactPaths) {
  HKEY key = CreateKey();
  const std::string dir = "C:\\Apps\\HarrowMere\\.\\4.1.0";  // letter case and "." kept
  // An existing mark of another type and data is replaced; other values stay.
  const DWORD number = 7;
  RegSetValueExW(key, Wide(dir + "\\updater.exe").c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                 sizeof number);
  RegSetValueExW(key, L"C:\\Other\\program.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"HIGHDPIAWARE"), 26);

  updater::setRightsForVersion(dir);  // "makefile.exe" is marked though it does not exist

  for (const char* program : {"\\updater.exe", "\\makefile.exe"}) {
    const auto [type, data] = Value(key, dir + program);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << program;
    EXPECT_EQ(data, kRunAsAdmin) << program;
  }
  EXPECT_EQ(Value(key, "C:\\Apps\\HarrowMere\\4.1.0\\updater.exe").first, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(Value(key, "C:\\Other\\program.exe").second.size(), 26u);
  RegCloseKey(key);
}

TEST_F(Marks, SetRightsGivesNoErrorWhenWritten) {
  HKEY key = CreateKey();
  EXPECT_FALSE(updater::setRights("C:\\Apps\\Harrowmere\\4.1.0\\updater.exe"));
  EXPECT_EQ(Value(key, "C:\\Apps\\Harrowmere\\4.1.0\\updater.exe").second, kRunAsAdmin);
  RegCloseKey(key);
}

}  // namespace
