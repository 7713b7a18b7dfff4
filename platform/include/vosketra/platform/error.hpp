// Root of every Vosketra exception type, and the platform layer's own error.
// Exception objects are immutable once thrown; safe to read from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace vosketra {

// Every module's error derives from this, so boundaries (exit statuses, the HTTP
// envelope, stage error texts) can show a stable type name beside the message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "Error"; }
};

}  // namespace vosketra

// Declares a module error type `Name` deriving from `Base` whose type_name() is "Name".
#define VOSKETRA_DECLARE_ERROR(Name, Base)                            \
  class Name : public Base {                                          \
    using vosketra_base_type = Base;                                  \
                                                                      \
   public:                                                            \
    using vosketra_base_type::vosketra_base_type;                     \
    const char* type_name() const noexcept override { return #Name; } \
  }

namespace vosketra::platform {

// A failed system call. `code()` keeps errno for logs; the message says what failed.
class PlatformError : public ::vosketra::Error {
 public:
  PlatformError(const std::string& what, int error_number);
  explicit PlatformError(const std::string& what);
  int code() const noexcept { return code_; }
  const char* type_name() const noexcept override { return "PlatformError"; }

 protected:
  // For an error whose message already says why in words: `what` as it is, `error_number` kept.
  struct InWords {};
  PlatformError(const std::string& what, int error_number, InWords);

 private:
  int code_ = 0;
};

// Throws PlatformError for `what` with the current errno.
[[noreturn]] void throw_system_error(const std::string& what);

}  // namespace vosketra::platform
