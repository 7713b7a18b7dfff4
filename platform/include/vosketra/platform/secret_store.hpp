// Protection of secrets at rest for the current user: the stand-in for the operating
// system's per-user data protection. Safe from any thread; the key file is shared by processes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra::platform {

// A secret could not be protected or unprotected: a missing or unusable key, a damaged or
// foreign blob, a failed crypto call. The message says which; no secret is ever in it.
VOSKETRA_DECLARE_ERROR(SecretStoreError, PlatformError);

// Seals data with AES-256-GCM under a random per-user key kept in a 0600 file outside the
// data root. A blob is bound to its `purpose` text, so a blob of one purpose never opens as
// another. Copyable; holds only the key file's path.
class SecretStore {
 public:
  // The key lives in `key_path`, created on first protect() (random 32 bytes, mode 0600).
  explicit SecretStore(std::filesystem::path key_path = default_key_path());

  // $XDG_CONFIG_HOME/vosketra/secret-store.key.
  static std::filesystem::path default_key_path();

  // Encrypts `plaintext`; creates the key file when missing. Throws SecretStoreError.
  std::string protect(std::string_view plaintext, std::string_view purpose) const;

  // Decrypts a blob made by protect() with the same key and purpose. Throws SecretStoreError
  // when the key is missing, the blob is damaged, foreign or of another purpose.
  std::string unprotect(std::string_view blob, std::string_view purpose) const;

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  // What loading the key does when the key file is missing: encrypting makes one, decrypting
  // fails (a new key could open nothing).
  enum class MissingKey { create, fail };
  std::string load_key(MissingKey missing) const;

  std::filesystem::path key_path_;
};

}  // namespace vosketra::platform
