// Access lists for lock files: the folder's list read, the lock file's list
// built from it (in portable code) and given to the file.
#include "platform/win32/access_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/access_list.h"

namespace platform::win32 {

namespace {

// Frees what the system allocated for us when it goes out of scope.
struct LocalMemory {
  // Holds one block the system allocated, and the destructor frees it when the scope ends, so each
  // early return frees what was stored. The pointer is stored only after the call that made it has
  // succeeded.
  void* memory = nullptr;
  ~LocalMemory() { LocalFree(memory); }
};

}  // namespace

// The first call only asks for the size, and a size of 0 means it failed. The buffer is made of
// DWORDs, rounded up, so the TOKEN_USER in it is aligned: 44 bytes give 11 DWORDs.
std::pair<std::string, Error> OwnAccount(const std::string& op, const std::string& path) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {{}, LastError(op, path)};
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<DWORD> user((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return {{}, LastError(op, path)};
  }
  LocalMemory text;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    return {{}, LastError(op, path)};
  }
  // From here the SID text is freed when the function returns, after Narrow has made the returned
  // string from it.
  text.memory = sid;
  return {Narrow(sid), Error()};
}

LockAccess::~LockAccess() { LocalFree(descriptor_); }

// FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder. The folder's owner and list go out as
// SDDL to BuildFromFolderSddl, where the portable rules derive the lock file's list.
Error LockAccess::Build(const std::string& folder, const std::string& op, const std::string& path) {
  // Reading a folder's owner and list needs no more than READ_CONTROL.
  const Handle h(CreateFileW(SystemPath(folder).c_str(), READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return OpError(op, path, "the folder's access list: " + SystemMessage(GetLastError()));
  LocalMemory descriptor;
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD code = GetSecurityInfo(h.get(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                                     reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory));
  if (code != ERROR_SUCCESS) return OpError(op, path, "the folder's access list: " + SystemMessage(code));
  LocalMemory text;
  wchar_t* sddl = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.memory, SDDL_REVISION_1, wanted, &sddl,
                                                            nullptr)) {
    return LastError(op, path);
  }
  text.memory = sddl;
  return BuildFromFolderSddl(Narrow(sddl), op, path);
}

Error LockAccess::BuildFromFolderSddl(const std::string& folder_sddl, const std::string& op,
                                      const std::string& path) {
  // The process's account and the folder's list together decide the lock file's list. An error
  // from either leaves descriptor_ and sddl_ as they were.
  auto [account, account_error] = OwnAccount(op, path);
  if (account_error) return account_error;
  auto [list, list_error] = access::LockFileList(folder_sddl, account);
  if (list_error) return OpError(op, path, "the folder's " + list_error.text());
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(list).c_str(), SDDL_REVISION_1, &made, nullptr)) {
    return LastError(op, path);
  }
  // The old descriptor is freed and replaced only after the new one has been made, so descriptor_
  // and sddl_ change together.
  LocalFree(descriptor_);
  descriptor_ = made;
  sddl_ = std::move(list);
  return Error();
}

// Null before a successful build or when the descriptor carries no list; Matches then answers
// false.
PACL LockAccess::List() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (descriptor_ == nullptr || !GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) || !present) {
    return nullptr;
  }
  return dacl;
}

// Before a build, descriptor_ is null, and a created file gets the system's default security.
SECURITY_ATTRIBUTES LockAccess::Attributes() { return {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

// Entry i of the file must equal entry i of the wanted list: an allowed entry with no flags, so
// neither inherited nor inheritable, with the same mask and SID. A list without the protected
// flag, of another length or in another order does not match.
bool LockAccess::Matches(PSECURITY_DESCRIPTOR descriptor) const {
  const PACL wanted = List();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (wanted == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
      !present || dacl == nullptr || dacl->AceCount != wanted->AceCount) {
    return false;
  }
  for (DWORD i = 0; i < wanted->AceCount; ++i) {
    void* ace = nullptr;
    void* want = nullptr;
    if (!GetAce(dacl, i, &ace) || !GetAce(wanted, i, &want)) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* expected = static_cast<ACCESS_ALLOWED_ACE*>(want);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Header.AceFlags != 0 ||
        allowed->Mask != expected->Mask || !EqualSid(&allowed->SidStart, &expected->SidStart)) {
      return false;
    }
  }
  return true;
}

// The file's list is read first so that a file already right is not written.
// PROTECTED_DACL_SECURITY_INFORMATION keeps the folder's inheritable entries from being added to
// the file.
Error LockAccess::Apply(HANDLE file, const std::string& op, const std::string& path) const {
  LocalMemory descriptor;
  DWORD code = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                               reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory));
  if (code != ERROR_SUCCESS) return SystemError(op, path, code);
  if (Matches(descriptor.memory)) return Error();
  code = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, List(), nullptr);
  if (code != ERROR_SUCCESS) return SystemError(op, path, code);
  return Error();
}

}  // namespace platform::win32
