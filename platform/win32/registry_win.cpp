// Registry keys and values over advapi32.
#include "platform/registry.h"

#include "platform/win32/win32.h"

namespace platform::registry {

// Owns the open HKEY and closes it on destruction unless Close already did; name is the full key
// path used in error texts.
struct Key::Impl {
  HKEY key = nullptr;
  std::string name;
  ~Impl() {
    if (key != nullptr) RegCloseKey(key);
  }
};

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

std::pair<Key, Error> OpenLocalMachine(const std::string& subkey, std::uint32_t access) {
  // For example, the subkey "Software\\X" gives "HKEY_LOCAL_MACHINE\\Software\\X" in errors.
  const std::string name = "HKEY_LOCAL_MACHINE\\" + subkey;
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(subkey).c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) return {Key(), win32::SystemError("open registry key", name, status)};
  auto impl = std::make_unique<Key::Impl>();
  impl->key = key;
  impl->name = name;
  return {Key(std::move(impl)), Error()};
}

Error Key::SetString(const std::string& name, const std::string& data) {
  // The error names only the value, since there is no key name to prefix.
  if (!impl_ || impl_->key == nullptr) return OpError("set registry value", name, "the key is not open");
  const std::wstring wide = win32::Wide(data);
  // For example, "ab" becomes 3 UTF-16 units including the zero, which is 6 bytes.
  const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));  // with the terminating zero
  const LSTATUS status = RegSetValueExW(impl_->key, win32::Wide(name).c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
  if (status != ERROR_SUCCESS) return win32::SystemError("set registry value", impl_->name + "\\" + name, status);
  return Error();
}

// The key is cleared before RegCloseKey, so the destructor never closes it again, even when
// closing fails; a second Close returns an error instead.
Error Key::Close() {
  if (!impl_ || impl_->key == nullptr) return Error::Failed("close registry key: the key is not open");
  HKEY key = impl_->key;
  impl_->key = nullptr;
  const LSTATUS status = RegCloseKey(key);
  if (status != ERROR_SUCCESS) return win32::SystemError("close registry key", impl_->name, status);
  return Error();
}

}  // namespace platform::registry
