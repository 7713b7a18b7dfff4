// Standard base64 (RFC 4648 alphabet, with padding) for binary bodies sent as JSON text.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vosketra::base64 {

// The standard base64 text of `bytes`, padded with "=", without line breaks.
std::string encode(std::string_view bytes);

}  // namespace vosketra::base64
