// Code signatures of Windows program files.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::signature {

// A program file whose embedded signature was found valid. The file stays
// open, sharing reading only (no writing, deleting or renaming by anyone),
// for as long as this object lives, so the file that was checked is the one
// that is later read or run.
class Signed {
 public:
  Signed();
  ~Signed();  // closes the file
  Signed(Signed&&) noexcept;
  Signed& operator=(Signed&&) noexcept;

  const std::string& path() const;
  // The signer's name as Windows shows it: the simple display name of the
  // certificate that signed the file.
  const std::string& signer() const;

  struct Impl;

 private:
  explicit Signed(std::unique_ptr<Impl> impl);
  friend std::pair<Signed, Error> Check(const std::string& path);
  std::unique_ptr<Impl> impl_;
};

// Opens the file, holding it as above, and checks its embedded signature
// with the system's Authenticode policy (WinVerifyTrust, no user interface):
// the signature must match the file's contents and lead to a trusted root.
// Revocation is checked for the whole chain except the root; an expired
// signing certificate passes only when the signature carries a time stamp.
// An invalid or missing signature is an error naming the path.
std::pair<Signed, Error> Check(const std::string& path);

}  // namespace platform::signature
