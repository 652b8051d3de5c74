// The Windows registry: keys under HKEY_LOCAL_MACHINE and text values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::registry {

// An open registry key.
class Key {
 public:
  Key();
  ~Key();  // closes, ignoring the result, when still open
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  // Sets the value `name` to `data` as REG_SZ, stored as UTF-16 with its
  // terminating zero; a value of that name of any type is replaced.
  Error SetString(const std::string& name, const std::string& data);
  Error Close();

  struct Impl;

 private:
  explicit Key(std::unique_ptr<Impl> impl);
  friend std::pair<Key, Error> OpenLocalMachine(const std::string& subkey, std::uint32_t access);
  std::unique_ptr<Impl> impl_;
};

// Opens an existing key under HKEY_LOCAL_MACHINE with exactly the access
// mask given (RegOpenKeyExW); a missing key is an error, never created.
std::pair<Key, Error> OpenLocalMachine(const std::string& subkey, std::uint32_t access);

}  // namespace platform::registry
