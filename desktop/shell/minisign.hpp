// Minisign signatures (Ed25519, legacy and pre-hashed with BLAKE2b-512): reading public keys and
// signature files, and checking a message against them, trusted comment included.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra::shell::minisign {

// A key or signature that cannot be read, or a signature that does not hold.
VOSKETRA_DECLARE_ERROR(MinisignError, ::vosketra::Error);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed bytes are BLAKE2b-512 of the message
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from a public key file's text ("untrusted comment:" line, then the key line), or
// from the key line alone. Throws MinisignError.
PublicKey parse_public_key(std::string_view text);
// The four-line signature file. Throws MinisignError.
Signature parse_signature(std::string_view text);

// Settings and update manifests carry both as base64 of the whole file text.
PublicKey decode_public_key(std::string_view base64_text);
Signature decode_signature(std::string_view base64_text);

// Holds only when the key ids match, the signature is the key's over `message` (or its
// BLAKE2b-512 digest when pre-hashed) and the global signature covers the signature and the
// trusted comment. Throws MinisignError naming what failed.
void verify(const PublicKey& key, const Signature& signature, std::string_view message);

// Strict base64 (standard alphabet, padding required). Throws MinisignError.
std::string base64_decode(std::string_view text);

}  // namespace vosketra::shell::minisign
