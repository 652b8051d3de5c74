// Access lists as SDDL texts: the lock file's list, derived from the list of
// the folder that holds it. Nothing here touches the system.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::access {

// The access list of a lock file, as SDDL ("D:P(A;;FA;;;...)..."), for a
// pass that runs as `account` (a SID text) in the folder whose security
// descriptor `folder` gives in SDDL (its owner and access list, as the
// system writes them). The list is protected from inheritance and grants
// full access, each once and in this order, to `account`, SYSTEM,
// Administrators, and every account or group that the folder's list lets add
// files to the folder itself:
// - an allow entry with FILE_ADD_FILE (or generic write or all) grants it,
//   unless an earlier deny entry with that right named the same account or
//   group (the system decides by the first entry that names the right);
// - entries that only pass to what the folder holds (inherit-only) count for
//   nothing, nor do conditional and object entries that allow, nor the
//   creator owner and creator group, which name nobody on the folder itself;
//   OWNER RIGHTS stands for the folder's owner;
// - a folder without an access list lets everyone add files.
// Readers of the folder get nothing, so none of them can hold the lock.
// Which accounts a group holds, and so a deny entry for a group that an
// account belongs to, cannot be seen from the list. An SDDL text that does
// not parse is an error.
std::pair<std::string, Error> LockFileList(std::string_view folder, std::string_view account);

}  // namespace platform::access
