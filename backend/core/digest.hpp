// Message digests as the product writes them (lower-case hex). Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vosketra::digest {

// The 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace vosketra::digest
