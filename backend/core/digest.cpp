/*
 * Wraps OpenSSL's one-shot digest and block encoder so that callers pass bytes and get printable
 * text back.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <array>

#include "vosketra/platform/error.hpp"

namespace vosketra::digest {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), value.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 计算失败");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int index = 0; index < size; ++index) {
    // The high half of the byte goes first, so 0xAF becomes "af"; 32 digest bytes give 64 digits.
    text.push_back(kDigits[value[index] >> 4]);
    text.push_back(kDigits[value[index] & 0x0f]);
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, so 4 bytes need 8. The NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) {
    return text;
  }
  // EVP_EncodeBlock writes no line breaks, unlike the streaming encoder.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace vosketra::digest
