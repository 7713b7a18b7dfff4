// A minisign signer for tests, made with OpenSSL: a fresh Ed25519 key per object, its public key
// file and signature files in both forms, as base64 texts the updater reads.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vosketra::testing {

inline std::string base64_encode(std::string_view bytes) {
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra 1. For 42 bytes that is 4 * 14 + 1 = 57.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // Drops the NUL, as the returned length does not count it: 56 characters remain in the example
  // above.
  out.resize(static_cast<size_t>(length));
  return out;
}

class TestSigner {
 public:
  // The id goes unchanged into the key file and the signatures. Two signers made with the default
  // share an id but hold different keys, which lets a test tell a wrong key from a wrong id. The
  // layout needs exactly 8 bytes.
  explicit TestSigner(std::string key_id = "\x11\x22\x33\x44\x55\x66\x77\x88") : key_id_(key_id) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_keygen(context, &key) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(context);
    // From here key_ owns the key and frees it with the object.
    key_.reset(key);
  }

  // The public key file's text.
  std::string public_key_file() const {
    std::array<unsigned char, 32> raw{};
    size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    // The encoded line holds 2 + 8 + 32 = 42 bytes: the algorithm mark, the key id and the raw
    // key.
    return "untrusted comment: minisign public key\n" +
           base64_encode("Ed" + key_id_ + std::string(reinterpret_cast<char*>(raw.data()), 32)) +
           "\n";
  }
  // Encodes the whole file text again, so the key line inside is base64 twice over.
  std::string public_key_setting() const { return base64_encode(public_key_file()); }

  // A signature file over `message`; pre-hashed ("ED") or legacy ("Ed").
  std::string signature_file(
      std::string_view message, bool prehashed = true,
      std::string trusted_comment = "timestamp:1765785600\tfile:update") const {
    // The pre-hashed form signs the 64-byte digest, the legacy form the message itself; the mark
    // written below must agree with this choice.
    const std::string signed_bytes = prehashed ? blake2b(message) : std::string(message);
    const std::string signature = sign(signed_bytes);
    // The second signature covers the first one plus the trusted comment without its label, so a
    // changed comment no longer verifies.
    const std::string global = sign(signature + trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode((prehashed ? "ED" : "Ed") + key_id_ + signature) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64_encode(global) + "\n";
  }
  std::string signature_setting(std::string_view message, bool prehashed = true) const {
    return base64_encode(signature_file(message, prehashed));
  }

  std::string sign(std::string_view bytes) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    size_t length = signature.size();
    // Ed25519 hashes internally, so the digest argument must be null and the bytes go through in
    // one call.
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
      EVP_MD_CTX_free(context);
      throw std::runtime_error("Ed25519 signing failed");
    }
    EVP_MD_CTX_free(context);
    return signature;
  }

  static std::string blake2b(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace vosketra::testing
