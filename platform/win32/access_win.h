// An access list that keeps a file to the account that runs this program,
// SYSTEM and Administrators.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

// A security descriptor whose access list is protected from inheritance and
// grants full access to the account of this process, to SYSTEM and to
// Administrators, and nothing to anybody else.
class PrivateAccess {
 public:
  PrivateAccess() = default;
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;

  // Builds it for the account of this process's token; `path` names the file
  // it is for in the error.
  Error Build(const std::string& op, const std::string& path);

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
  std::vector<std::vector<DWORD>> sids_;  // DWORD-aligned SIDs, in the list's order
  std::vector<DWORD> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace platform::win32
