/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL and writes the raw bytes as hex. The one-shot
 * functions take the whole input at once, while Sha256 keeps an OpenSSL context between update()
 * calls for data that arrives in pieces, until hex_digest() finalises it. Both routes share
 * hex_of(), and a failing OpenSSL call becomes an Error.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "vosketra/platform/error.hpp"

namespace vosketra::digest {

namespace {

std::string hex_of(const unsigned char* value, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  // High half first: 0xaf gives 10 and 15, so "af".
  for (unsigned int index = 0; index < size; ++index) {
    text.push_back(kDigits[value[index] >> 4]);
    text.push_back(kDigits[value[index] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), value.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 计算失败");
  }
  // SHA-256 fills 32 bytes of the larger buffer, so only those are written, as 64 digits.
  return hex_of(value.data(), size);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), value.data(),
           &size) == nullptr) {
    throw Error("HMAC-SHA-256 计算失败");
  }
  return hex_of(value.data(), size);
}

struct Sha256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // If this throws, ~Sha256 does not run, but context_ is already built and its destructor frees
  // the context; EVP_MD_CTX_free accepts null.
  if (context_->context == nullptr ||
      EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 计算失败");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) {
    throw Error("SHA-256 计算失败");
  }
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->context, value.data(), &size) != 1) {
    throw Error("SHA-256 计算失败");
  }
  return hex_of(value.data(), size);
}

}  // namespace vosketra::digest
