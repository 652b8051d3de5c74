// Lock files.
#include "platform/lock.h"

#include "platform/win32/win32.h"

namespace platform::lock {

struct File::Impl {
  win32::Handle file;  // closing it deletes the file
};

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

bool File::held() const { return impl_ && impl_->file.valid(); }

std::pair<File, Error> TryTake(const std::string& path) {
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};  // not inherited by children
  // Writing and deleting are asked for so that only those who may change the
  // folder can take the lock; no sharing, so that nobody else opens it while
  // it is held, and nobody who has it open lets it be taken.
  win32::Handle file(CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &security,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid()) {
    file.release();
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return {File(), Error()};
    return {File(), win32::SystemError("take lock file", path, code)};
  }
  auto impl = std::make_unique<File::Impl>();
  impl->file = std::move(file);
  return {File(std::move(impl)), Error()};
}

}  // namespace platform::lock
