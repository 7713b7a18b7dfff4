/*
 * Sorts failures by errno value into full disk and refused write. is_disk_full() tries the
 * exception's own type first, then the errno it carries, and last the exception nested in it,
 * calling itself until one matches or the chain ends.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <system_error>

namespace vosketra {

bool is_disk_full_errno(int error_number) noexcept {
  return error_number == ENOSPC || error_number == EDQUOT;
}

bool is_write_refused_errno(int error_number) noexcept {
  return error_number == EROFS || error_number == EACCES || error_number == EPERM;
}

bool is_disk_full(const std::exception& failure) noexcept {
  if (dynamic_cast<const DiskFullError*>(&failure) != nullptr) {
    return true;
  }
  if (const auto* platform_error = dynamic_cast<const platform::PlatformError*>(&failure)) {
    if (is_disk_full_errno(platform_error->code())) {
      return true;
    }
  }
  if (const auto* system_error = dynamic_cast<const std::system_error*>(&failure)) {
    const std::error_code& code = system_error->code();
    // The number is read as an errno only in these two categories; another category may use the
    // same number for something else.
    if ((code.category() == std::generic_category() || code.category() == std::system_category()) &&
        is_disk_full_errno(code.value())) {
      return true;
    }
  }
  // rethrow_nested() with nothing stored calls std::terminate, hence the nested_ptr() check.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
      nested != nullptr && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return is_disk_full(inner);
    } catch (...) {
    }
  }
  return false;
}

}  // namespace vosketra
