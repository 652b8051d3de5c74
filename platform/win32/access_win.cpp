// Access lists for files that only this program's account and the machine's
// administrators may open.
#include "platform/win32/access_win.h"

#include <aclapi.h>

namespace platform::win32 {

namespace {

std::vector<DWORD> CopyOfSid(PSID sid) {
  const DWORD size = GetLengthSid(sid);
  std::vector<DWORD> copy((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  CopySid(size, copy.data(), sid);
  return copy;
}

// Frees what GetSecurityInfo gave when it goes out of scope.
struct LocalMemory {
  PSECURITY_DESCRIPTOR memory = nullptr;
  ~LocalMemory() { LocalFree(memory); }
};

}  // namespace

Error PrivateAccess::Build(const std::string& op, const std::string& path) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastError(op, path);
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<DWORD> user((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return LastError(op, path);
  }
  const PSID account = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  sids_.push_back(CopyOfSid(account));
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    std::vector<DWORD> sid(SECURITY_MAX_SID_SIZE / sizeof(DWORD));
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &sid_size)) return LastError(op, path);
    if (!EqualSid(account, sid.data())) sids_.push_back(std::move(sid));  // a program that runs as SYSTEM
  }

  DWORD acl_size = sizeof(ACL);
  for (auto& sid : sids_) acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
  acl_.assign(acl_size / sizeof(DWORD), 0);
  const PACL acl = reinterpret_cast<PACL>(acl_.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return LastError(op, path);
  for (auto& sid : sids_) {
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid.data())) return LastError(op, path);
  }
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return LastError(op, path);
  }
  return Error();
}

SECURITY_ATTRIBUTES PrivateAccess::Attributes() { return {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE}; }

bool PrivateAccess::Matches(PSECURITY_DESCRIPTOR descriptor) const {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0 ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
      dacl->AceCount != sids_.size()) {
    return false;
  }
  for (DWORD i = 0; i < sids_.size(); ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Header.AceFlags != 0 ||
        allowed->Mask != FILE_ALL_ACCESS ||
        !EqualSid(&allowed->SidStart, const_cast<DWORD*>(sids_[i].data()))) {
      return false;
    }
  }
  return true;
}

Error PrivateAccess::Apply(HANDLE file, const std::string& op, const std::string& path) const {
  LocalMemory descriptor;
  DWORD code = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                               &descriptor.memory);
  if (code != ERROR_SUCCESS) return SystemError(op, path, code);
  if (Matches(descriptor.memory)) return Error();
  code = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, reinterpret_cast<PACL>(const_cast<DWORD*>(acl_.data())), nullptr);
  if (code != ERROR_SUCCESS) return SystemError(op, path, code);
  return Error();
}

}  // namespace platform::win32
