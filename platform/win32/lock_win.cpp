// Named mutex objects.
#include "platform/lock.h"

#include "platform/win32/win32.h"

namespace platform::lock {

struct Named::Impl {
  win32::Handle mutex;
  bool held = false;

  ~Impl() {
    if (held) ReleaseMutex(mutex.get());
  }
};

Named::Named() = default;
Named::Named(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Named::~Named() = default;
Named::Named(Named&&) noexcept = default;
Named& Named::operator=(Named&&) noexcept = default;

bool Named::held() const { return impl_ && impl_->held; }

std::pair<Named, Error> TryTake(const std::string& name) {
  auto impl = std::make_unique<Named::Impl>();
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};  // not inherited by children
  impl->mutex.reset(CreateMutexW(&security, FALSE, win32::Wide(name).c_str()));
  if (!impl->mutex.valid()) {
    impl->mutex.release();
    const DWORD code = GetLastError();
    // The object exists and belongs to another account's process.
    if (code == ERROR_ACCESS_DENIED) return {Named(std::move(impl)), Error()};
    return {Named(), win32::SystemError("create mutex", name, code)};
  }
  switch (WaitForSingleObject(impl->mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      impl->held = true;
      break;
    case WAIT_TIMEOUT:
      break;
    default:
      return {Named(), win32::LastError("take mutex", name)};
  }
  return {Named(std::move(impl)), Error()};
}

}  // namespace platform::lock
