// Lock files: who keeps whom out, and the access list they carry.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/lock.h"
#include "platform/unicode.h"
#include "platform/win32/access_win.h"
#include "windows_test_support.h"

namespace {

std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(const std::wstring& s) {
  return platform::unicode::Utf16ToUtf8(std::u16string(s.begin(), s.end()));
}

// The account that runs this test, as a SID text.
std::string OwnAccount() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  const std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

std::string Sddl(PSECURITY_DESCRIPTOR descriptor);

// The file's access list as the system gives it back, in SDDL.
std::string AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "error " + std::to_string(code);
  const std::string sddl = Sddl(descriptor);
  LocalFree(descriptor);
  return sddl;
}

// The descriptor an SDDL text gives, freed when it goes.
struct Descriptor {
  explicit Descriptor(const std::string& sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                                     nullptr))
        << sddl;
  }
  ~Descriptor() { LocalFree(sd); }
  PSECURITY_DESCRIPTOR sd = nullptr;
};

std::string Sddl(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return "none";
  }
  const std::string sddl = Narrow(text);
  LocalFree(text);
  return sddl;
}

// An open of the file by another opener, or INVALID_HANDLE_VALUE.
HANDLE OpenFor(const std::string& path, DWORD access, DWORD share) {
  return CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string BuiltList() { return "D:P(A;;FA;;;" + OwnAccount() + ")(A;;FA;;;SY)(A;;FA;;;BA)"; }

TEST(LockFileAccess, IsBuiltForThisAccountSystemAndAdministratorsAlone) {
  platform::win32::PrivateAccess access;
  ASSERT_EQ(access.Build("take lock file", "x").text(), "");
  SECURITY_ATTRIBUTES attributes = access.Attributes();
  EXPECT_FALSE(attributes.bInheritHandle);
  EXPECT_EQ(Sddl(attributes.lpSecurityDescriptor), BuiltList());
  EXPECT_TRUE(access.Matches(attributes.lpSecurityDescriptor));

  // Any other list is none of it, and is replaced when the lock is taken.
  const std::string own = OwnAccount();
  for (const std::string& other : {"D:(A;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)",  // inherits
                                   "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + own + ")",  // another order
                                   "D:P(A;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)",
                                   "D:P(A;;FA;;;" + own + ")(A;;FA;;;SY)",
                                   "D:P(A;;FR;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)",
                                   "D:P(D;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)",
                                   "D:P(A;OI;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)",
                                   std::string("D:(A;;FA;;;WD)"), std::string("D:P"),
                                   std::string("D:NO_ACCESS_CONTROL")}) {
    const Descriptor descriptor(other);
    EXPECT_FALSE(access.Matches(descriptor.sd)) << other;
  }
}

// The list read back grants access to this account, SYSTEM and Administrators
// alone. (Wine keeps no access list of a file: it turns the list that a file
// is made with into Unix permission bits, and gives back a list made from
// those, which still shows whether anybody else may open it.)
TEST(LockFile, IsMadeForNobodyElseAndStaysWhenLetGo) {
  const std::string own = OwnAccount();
  const std::string path = test_support::FreshFolder("lock new") + "\\%app.exe.lock";
  {
    auto [lock, err] = platform::lock::TryTake(path);
    ASSERT_EQ(err.text(), "");
    EXPECT_TRUE(lock.held());
  }
  EXPECT_TRUE(test_support::FileExists(path));
  const std::string list = AccessList(path);
  EXPECT_NE(list.find("(A;;FA;;;" + own + ")"), std::string::npos) << list;
  std::size_t at = 0;
  while ((at = list.find('(', at)) != std::string::npos) {
    const std::string ace = list.substr(at, list.find(')', at) + 1 - at);
    EXPECT_TRUE(ace == "(A;;FA;;;" + own + ")" || ace == "(A;;FA;;;SY)" || ace == "(A;;FA;;;BA)") << list;
    ++at;
  }

  // The file left behind is taken again.
  auto [again, err] = platform::lock::TryTake(path);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(again.held());
}

TEST(LockFile, OpenersOfItsDataKeepItButOpenersOfItsAttributesDoNot) {
  const std::string path = test_support::FreshFolder("lock openers") + "\\%app.exe.lock";
  auto first = platform::lock::TryTake(path);
  ASSERT_EQ(first.second.text(), "");
  ASSERT_TRUE(first.first.held());

  // While it is held: a second taker and every opener of its data are kept
  // out, without an error for the taker; an opener of its attributes is not.
  auto second = platform::lock::TryTake(path);
  EXPECT_EQ(second.second.text(), "");
  EXPECT_FALSE(second.first.held());
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    const HANDLE h = OpenFor(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << access;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  const HANDLE reader = OpenFor(path, FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);

  // Let go while the reader keeps its handle: the next taker takes it.
  first.first = platform::lock::File();
  auto third = platform::lock::TryTake(path);
  EXPECT_EQ(third.second.text(), "");
  EXPECT_TRUE(third.first.held());
  third.first = platform::lock::File();
  CloseHandle(reader);

  // One that has it open for reading keeps it from being taken.
  const HANDLE data = OpenFor(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(data, INVALID_HANDLE_VALUE);
  auto fourth = platform::lock::TryTake(path);
  EXPECT_EQ(fourth.second.text(), "");
  EXPECT_FALSE(fourth.first.held());
  CloseHandle(data);
}

TEST(LockFile, AFolderInItsPlaceIsAnError) {
  const std::string path = test_support::FreshFolder("lock folder") + "\\%app.exe.lock";
  test_support::MakeFolders(path);
  auto [lock, err] = platform::lock::TryTake(path);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(err.text().rfind("take lock file " + path + ": ", 0), 0u) << err.text();
}

}  // namespace
