// Message digests as the product writes them (lower-case hex) and the standard Base64 text of
// bytes sent in JSON bodies. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vosketra::digest {

// The 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Standard Base64 (alphabet A-Z a-z 0-9 + /) with '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace vosketra::digest
