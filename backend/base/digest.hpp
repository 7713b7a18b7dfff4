// Message digests as the product writes them (lower-case hex). Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vosketra::digest {

// The 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The 64 lower-case hex digits of the HMAC-SHA-256 of `message` under `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// SHA-256 over data fed in pieces (large files read in chunks). One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64 lower-case hex digits of everything fed so far; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vosketra::digest
