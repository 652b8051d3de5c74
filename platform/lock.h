// A named lock shared by every process of the machine.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::lock {

// A named mutex object; held() tells whether this process took it. It is
// released when the object goes away (or with the process).
class Named {
 public:
  Named();
  ~Named();
  Named(Named&&) noexcept;
  Named& operator=(Named&&) noexcept;

  bool held() const;

  struct Impl;

 private:
  explicit Named(std::unique_ptr<Impl> impl);
  friend std::pair<Named, Error> TryTake(const std::string& name);
  std::unique_ptr<Impl> impl_;
};

// Takes the mutex of that name without waiting. When another process holds
// it (or holds it under an account whose object this one may not open), the
// result is not held and there is no error. A mutex left by a process that
// ended without releasing it is taken.
std::pair<Named, Error> TryTake(const std::string& name);

}  // namespace platform::lock
