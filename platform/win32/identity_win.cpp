// Identity of files and folders, and Windows' case-insensitive comparison.
#include "platform/identity.h"

#include "platform/win32/win32.h"

namespace platform::fs {

// Both sides are converted to UTF-16 first, and CompareStringOrdinal with TRUE compares them code
// unit by code unit, ignoring case, with no locale rules.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  const std::wstring wa = win32::Wide(a);
  const std::wstring wb = win32::Wide(b);
  // CompareStringOrdinal takes its lengths as int, so a string longer than 0x7FFFFFFF UTF-16 units
  // is reported as unequal instead of being cut short.
  if (wa.size() > 0x7FFFFFFF || wb.size() > 0x7FFFFFFF) return false;
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

// The identity is the volume serial number plus the 64-bit file index; for example, index high 0x1
// and low 0x2 give 0x100000002.
std::pair<std::optional<Identity>, Error> IdentityOf(const std::string& path) {
  // No access beyond the attributes, sharing everything: works on files and
  // folders that others hold open, and follows links and junctions.
  win32::Handle h(CreateFileW(win32::SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    // A missing file or folder is not an error: the result is an empty optional with an empty
    // Error.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {std::nullopt, Error()};
    return {std::nullopt, win32::SystemError("open", path, code)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return {std::nullopt, win32::LastError("examine", path)};
  return {Identity{info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow},
          Error()};
}

// Both paths must exist and have equal identities; a missing path gives false with no error, and
// any other failure returns that error, checking a before b.
std::pair<bool, Error> SameObject(const std::string& a, const std::string& b) {
  auto [ia, ea] = IdentityOf(a);
  if (ea) return {false, ea};
  auto [ib, eb] = IdentityOf(b);
  if (eb) return {false, eb};
  return {ia && ib && *ia == *ib, Error()};
}

}  // namespace platform::fs
