// Lock files.
#include "platform/lock.h"

#include "platform/path.h"
#include "platform/win32/access_win.h"
#include "platform/win32/win32.h"

namespace platform::lock {

struct File::Impl {
  win32::Handle file;
};

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

bool File::held() const { return impl_ && impl_->file.valid(); }

std::pair<File, Error> TryTake(const std::string& path) {
  const std::string op = "take lock file";
  win32::LockAccess access;
  if (Error err = access.Build(path::Parent(path), op, path)) return {File(), err};
  SECURITY_ATTRIBUTES security = access.Attributes();
  // Reading and writing with no sharing: nobody else opens it for its data
  // while it is held, and nobody who has it open so lets it be taken. An open
  // for its attributes alone takes part in no sharing, and cannot keep it.
  // WRITE_DAC is for giving its list to one that was made with another.
  win32::Handle file(CreateFileW(win32::SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0,
                                 &security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD code = GetLastError();  // ERROR_ALREADY_EXISTS after opening one that was there
  if (!file.valid()) {
    file.release();
    if (code == ERROR_SHARING_VIOLATION) return {File(), Error()};
    return {File(), win32::SystemError(op, path, code)};
  }
  // One that this open made has the list already.
  if (code == ERROR_ALREADY_EXISTS) {
    if (Error err = access.Apply(file.get(), op, path)) return {File(), err};
  }
  auto impl = std::make_unique<File::Impl>();
  impl->file = std::move(file);
  return {File(std::move(impl)), Error()};
}

}  // namespace platform::lock
