// Error values and raised failures.
//
// An operation that reports failure returns an Error: empty on success,
// otherwise a text that names the operation, the path and the system's
// reason ("open C:\x\y.txt: Access is denied."). A raised failure is a
// Failure exception carrying either such an error or a message text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A failure with the given text.
  static Error Failed(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }

  explicit operator bool() const noexcept { return failed_; }
  bool ok() const noexcept { return !failed_; }
  const std::string& text() const noexcept { return text_; }

  // Discards an error whose result is ignored on purpose.
  void Ignore() const noexcept {}

 private:
  bool failed_ = false;
  std::string text_;
};

// "op path: reason".
inline Error OpError(const std::string& op, const std::string& path, const std::string& reason) {
  return Error::Failed(op + " " + path + ": " + reason);
}

// A raised failure. It carries either an error (error() is set) or a plain
// message; what() is the text that the pass handler logs in both cases.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const Error& error) : std::runtime_error(error.text()), error_(error) {}
  explicit Failure(const std::string& message) : std::runtime_error(message) {}

  // The error the failure carries; empty when it carries a message.
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// Raises a failure carrying `error` when it is set.
inline void RaiseIf(const Error& error) {
  if (error) throw Failure(error);
}

}  // namespace platform
