// Lock files: who keeps whom out, and the access list they carry.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(LockFileAccess, IsBuiltFromTheFoldersList) {
  const std::string own = OwnAccount();
  // The users' group may add files, everyone else may read.
  platform::win32::LockAccess access;
  ASSERT_EQ(access.BuildFromFolderSddl("D:(A;OICI;0x1301bf;;;BU)(A;OICI;0x1200a9;;;WD)", "take lock file", "x").text(),
            "");
  const std::string built = BuiltList() + "(A;;FA;;;BU)";
  EXPECT_EQ(access.sddl(), built);
  SECURITY_ATTRIBUTES attributes = access.Attributes();
  EXPECT_FALSE(attributes.bInheritHandle);
  EXPECT_EQ(Sddl(attributes.lpSecurityDescriptor), built);
  EXPECT_TRUE(access.Matches(attributes.lpSecurityDescriptor));

  // Any other list is none of it, and is replaced when the lock is taken.
  for (const std::string& other : {"D:(A;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)",  // inherits
                                   "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + own + ")(A;;FA;;;BU)",  // another order
                                   BuiltList(), built + "(A;;FR;;;WD)",
                                   "D:P(A;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
                                   "D:P(D;;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)",
                                   "D:P(A;OI;FA;;;" + own + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)",
                                   std::string("D:(A;;FA;;;WD)"), std::string("D:P"),
                                   std::string("D:NO_ACCESS_CONTROL")}) {
    const Descriptor descriptor(other);
    EXPECT_FALSE(access.Matches(descriptor.sd)) << other;
  }

  // A folder list that does not parse builds nothing.
  platform::win32::LockAccess bad;
  EXPECT_EQ(bad.BuildFromFolderSddl("D:(A;;FA;;", "take lock file", "C:\\app\\%app.exe.lock").text().rfind(
                "take lock file C:\\app\\%app.exe.lock: the folder's access list \"", 0),
            0u);
}

// Gives the folder the access list of an SDDL text.
void SetFolderList(const std::string& folder, const std::string& sddl) {
  const Descriptor descriptor(sddl);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.sd, &present, &dacl, &defaulted));
  std::wstring wide = Wide(folder);
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            DWORD{ERROR_SUCCESS});
}

// The entries of an access list in SDDL, each "(...)".
std::vector<std::string> Entries(const std::string& list) {
  std::vector<std::string> entries;
  for (std::size_t at = 0; (at = list.find('(', at)) != std::string::npos; ++at) {
    entries.push_back(list.substr(at, list.find(')', at) + 1 - at));
  }
  return entries;
}

// The list read back grants access to this account, SYSTEM, Administrators
// and those who may add files to the folder, and to nobody else. (Wine keeps
// no access list of a file or folder: it turns the list that one is given
// into Unix permission bits, and gives back a list made from those, in which
// everyone else stands for the bits of others. That still shows whether
// anybody else may open the lock file, and a list given to a file that had
// another.)
TEST(LockFile, IsMadeForWhoeverMayAddFilesToItsFolderAndStaysWhenLetGo) {
  const std::string own = OwnAccount();
  const std::string folder = test_support::FreshFolder("lock new");
  const std::string path = folder + "\\%app.exe.lock";
  const std::string base = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + own + ")";
  SetFolderList(folder, base + "(A;OICI;0x1200a9;;;WD)");  // everyone else reads
  {
    auto [lock, err] = platform::lock::TryTake(path);
    ASSERT_EQ(err.text(), "");
    EXPECT_TRUE(lock.held());
  }
  EXPECT_TRUE(test_support::FileExists(path));
  const std::string list = AccessList(path);
  EXPECT_NE(list.find("(A;;FA;;;" + own + ")"), std::string::npos) << list;
  for (const std::string& ace : Entries(list)) {
    EXPECT_TRUE(ace == "(A;;FA;;;" + own + ")" || ace == "(A;;FA;;;SY)" || ace == "(A;;FA;;;BA)") << list;
  }

  // Once everyone may add files to the folder, the next pass gives the file
  // left behind a list that lets everyone open it.
  SetFolderList(folder, base + "(A;OICI;0x1301bf;;;WD)");
  {
    auto [again, err] = platform::lock::TryTake(path);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(again.held());
  }
  const std::string opened = AccessList(path);
  bool everyone_writes = false;
  for (const std::string& ace : Entries(opened)) {
    if (ace.size() > 4 && ace.substr(ace.size() - 4) == ";WD)") {
      const Descriptor entry("D:" + ace);
      PACL dacl = nullptr;
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      ASSERT_TRUE(GetSecurityDescriptorDacl(entry.sd, &present, &dacl, &defaulted));
      void* first = nullptr;
      ASSERT_TRUE(GetAce(dacl, 0, &first));
      everyone_writes = (static_cast<ACCESS_ALLOWED_ACE*>(first)->Mask & FILE_WRITE_DATA) != 0;
    }
  }
  EXPECT_TRUE(everyone_writes) << opened;

  // (Wine does not take the bits of others away again when a list without
  // everyone is set, so the way back does not show here.)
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
