/*
 * Writes bytes in full to the process's standard output or standard error, looping over partial
 * writes and turning a missing handle or a failed write into an Error.
 */
#include "platform/console.h"

#include "platform/win32/win32.h"

namespace platform::console {
namespace {

Error WriteAll(DWORD which, const char* name, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Error::Failed(std::string("write ") + name + ": no stream");
  while (!bytes.empty()) {
    DWORD wrote = 0;
    // A write that reports zero bytes also counts as failure, so the loop always advances.
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) || wrote == 0) {
      return win32::LastError("write", name);
    }
    bytes.remove_prefix(wrote);
  }
  return Error();
}

}  // namespace

Error WriteStdout(std::string_view bytes) { return WriteAll(STD_OUTPUT_HANDLE, "stdout", bytes); }
Error WriteStderr(std::string_view bytes) { return WriteAll(STD_ERROR_HANDLE, "stderr", bytes); }

}  // namespace platform::console
