/*
 * Builds PlatformError with or without an error number; the InWords form keeps the number but
 * leaves strerror's text out of the message.
 */
#include "vosketra/platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace vosketra::platform {

PlatformError::PlatformError(const std::string& what, int error_number)
    : ::vosketra::Error(what + ": " + std::strerror(error_number)), code_(error_number) {}

PlatformError::PlatformError(const std::string& what) : ::vosketra::Error(what) {}

PlatformError::PlatformError(const std::string& what, int error_number, InWords)
    : ::vosketra::Error(what), code_(error_number) {}

// errno is read only here, so call this before anything else can overwrite it.
void throw_system_error(const std::string& what) { throw PlatformError(what, errno); }

}  // namespace vosketra::platform
