// Cryptographically strong random values from the operating system.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vosketra::platform {

// `count` random bytes; throws PlatformError when the system source fails.
std::vector<unsigned char> random_bytes(std::size_t count);

// `byte_count` random bytes as 2 * byte_count lower-case hex digits.
std::string random_hex(std::size_t byte_count);

// A random (version 4) UUID in its canonical 36-character lower-case form.
std::string random_uuid4();

// `byte_count` random bytes in unpadded base64url (32 bytes give 43 characters).
std::string random_token_urlsafe(std::size_t byte_count);

}  // namespace vosketra::platform
