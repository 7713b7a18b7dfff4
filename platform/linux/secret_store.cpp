/*
 * Encrypts short texts with AES-256-GCM under a key kept in a file, and decrypts them again. Both
 * directions fetch the key from disk on each call through load_key; encryption may create a
 * missing key file, decryption may not. A sealed blob is the magic, the nonce, the ciphertext and
 * the tag, in that order. The purpose is authenticated but not stored, so the caller has to pass
 * the same one to both calls.
 */
#include "vosketra/platform/secret_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "VSS1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) {
    throw SecretStoreError("无法创建加密上下文");
  }
  return context;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string read_key_file(const fs::path& path) {
  std::string key;
  try {
    const UniqueFd file = open_for_reading(path, kKeyBytes, FinalLink::refused);
    if (!file.valid()) {
      throw SecretStoreError("无法读取本机密钥文件", errno);
    }
    key = read_opened(file, kKeyBytes, path);
  } catch (const UnreadableFile&) {
    throw SecretStoreError("本机密钥文件无效");  // a link, a pipe, a device or a longer file
  } catch (const SecretStoreError&) {
    // Rethrown ahead of the PlatformError handler, so the error raised above keeps its own message
    // and code.
    throw;
  } catch (const PlatformError& failure) {
    throw SecretStoreError("无法读取本机密钥文件", failure.code());
  }
  // A file shorter than the limit reads without error, yet AES-256 needs exactly 32 bytes.
  if (key.size() != kKeyBytes) {
    throw SecretStoreError("本机密钥文件无效");
  }
  return key;
}

// Two processes may create the key at once: the first link wins and the other reads it, so
// no process ever seals with a key that is then replaced.
void create_key_file(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    throw SecretStoreError("无法创建本机密钥目录", error.value());
  }
  ::chmod(path.parent_path().c_str(), 0700);
  const auto key = random_bytes(kKeyBytes);
  // The key is written in full under a temporary name before it gets the final one, so a
  // concurrent reader does not meet a partial key. The folder is synced last because the rename
  // changes its entries.
  UniqueTempFile temp(path, FileAccess::owner_only);
  temp.write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  temp.sync_and_close();
  rename_no_replace(temp.path(), path);
  sync_directory(path.parent_path());
}

}  // namespace

SecretStore::SecretStore(fs::path key_path) : key_path_(std::move(key_path)) {}

fs::path SecretStore::default_key_path() {
  return xdg_config_home() / "vosketra" / "secret-store.key";
}

std::string SecretStore::load_key(MissingKey missing) const {
  std::error_code error;
  // symlink_status does not follow links: a dangling link counts as present, so no key is created
  // and the read below refuses it.
  if (missing == MissingKey::create && !fs::exists(fs::symlink_status(key_path_, error))) {
    create_key_file(key_path_);
  }
  // The key is read back even right after creation, so a process that lost the race uses the
  // winner's key, not its own.
  return read_key_file(key_path_);
}

std::string SecretStore::protect(std::string_view plaintext, std::string_view purpose) const {
  const std::string key = load_key(MissingKey::create);
  // GCM must not see the same nonce twice under one key, hence a fresh one for each call.
  const auto nonce = random_bytes(kNonceBytes);
  auto context = new_context();
  std::string blob(kMagic);
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::vector<unsigned char> cipher(plaintext.size() + kTagBytes);
  int length = 0;
  int total = 0;
  // The order is fixed: cipher, then key and nonce, then the purpose as associated data (null
  // output), then the plaintext, and the tag after the final step. The chain stops at the first
  // failure. The nonce length is not set because 12 bytes is the GCM default.
  const bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), nonce.data()) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(purpose),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), cipher.data(), &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      (total = length, EVP_EncryptFinal_ex(context.get(), cipher.data() + total, &length) == 1) &&
      (total += length,
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           cipher.data() + total) == 1);
  if (!ok) {
    throw SecretStoreError("本机加密失败");
  }
  // Five bytes of plaintext give a blob of 4 + 12 + 5 + 16 = 37 bytes.
  blob.append(reinterpret_cast<const char*>(cipher.data()), total + kTagBytes);
  return blob;
}

std::string SecretStore::unprotect(std::string_view blob, std::string_view purpose) const {
  // The minimum of 32 bytes, which is a sealed empty text, also keeps the size subtractions below
  // from wrapping around.
  if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes || !blob.starts_with(kMagic)) {
    throw SecretStoreError("受保护内容格式无效");
  }
  // A newly made key could not open an existing blob, so a missing one is an error here.
  const std::string key = load_key(MissingKey::fail);
  const auto nonce = blob.substr(kMagic.size(), kNonceBytes);
  const auto body = blob.substr(kMagic.size() + kNonceBytes);
  // For a 37-byte blob the body is 21 bytes: 5 of ciphertext, then 16 of tag.
  const auto cipher = body.substr(0, body.size() - kTagBytes);
  std::string tag(body.substr(body.size() - kTagBytes));
  auto context = new_context();
  // The spare byte keeps the buffer non-empty for an empty ciphertext; the resize at the end drops
  // it.
  std::string plain(cipher.size() + 1, '\0');
  int length = 0;
  int total = 0;
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(purpose),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes_of(cipher), static_cast<int>(cipher.size())) == 1 &&
      (total = length, EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                           static_cast<int>(kTagBytes), tag.data()) == 1) &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &length) == 1;
  // A changed blob, another key or a different purpose all fail the tag check in the final step,
  // so they share this one error and no decrypted text is returned.
  if (!ok) {
    throw SecretStoreError("受保护内容无法解密（已损坏或来自其他用户）");
  }
  plain.resize(static_cast<std::size_t>(total + length));
  return plain;
}

}  // namespace vosketra::platform
