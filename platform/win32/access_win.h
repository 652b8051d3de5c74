// The access list of a lock file: derived from the list of the folder that
// holds it (platform/access_list.h).
#pragma once

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

// A security descriptor whose access list is protected from inheritance and
// grants full access to the account of this process, to SYSTEM, to
// Administrators and to whoever may add files to the folder, and nothing to
// anybody else.
class LockAccess {
 public:
  LockAccess() = default;
  ~LockAccess();
  LockAccess(const LockAccess&) = delete;
  LockAccess& operator=(const LockAccess&) = delete;

  // Builds it for the account of this process's token, from the access list
  // of `folder`; `op` and `path` (the lock file) name it in the error.
  Error Build(const std::string& folder, const std::string& op, const std::string& path);
  // Builds it for the account of this process's token from a folder's
  // descriptor given in SDDL.
  Error BuildFromFolderSddl(const std::string& folder_sddl, const std::string& op, const std::string& path);

  // The list as SDDL.
  const std::string& sddl() const { return sddl_; }

  // For CreateFileW: a file that the call creates gets this list. Not
  // inherited by child processes.
  SECURITY_ATTRIBUTES Attributes();

  // Whether the descriptor's access list is this one: protected from
  // inheritance, with the same entries in the same order.
  bool Matches(PSECURITY_DESCRIPTOR descriptor) const;

  // Gives the file open as `file` (with READ_CONTROL and WRITE_DAC) this
  // list, unless it has it already.
  Error Apply(HANDLE file, const std::string& op, const std::string& path) const;

 private:
  PACL List() const;

  std::string sddl_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // from LocalAlloc
};

// The SID of the account of this process's token, as a SID text.
std::pair<std::string, Error> OwnAccount(const std::string& op, const std::string& path);

}  // namespace platform::win32
