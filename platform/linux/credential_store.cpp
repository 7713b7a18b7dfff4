/*
 * Stores one sealed secret per service in a file and opens it again through SecretStore. Reading
 * and writing derive the path and the purpose text from the same two helpers, so both sides must
 * keep agreeing on them. A missing entry reads as nullopt, while a failing file or seal is
 * reported as CredentialStoreError.
 */
#include "vosketra/platform/credential_store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/secret_store.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// Entries are sealed files beside the secret store's key, outside any data root. The seal is
// bound to the service and the account, so one entry never opens as another.
fs::path entry_path(std::string_view service) {
  // Only the service picks the file, so writing another account under the same service replaces
  // the earlier entry.
  return SecretStore::default_key_path().parent_path() / "credentials" /
         (std::string(service) + ".credential");
}

// The newlines keep the parts apart: "ab" with "c" and "a" with "bc" give different texts as long
// as neither name holds a newline.
std::string purpose_of(std::string_view service, std::string_view account) {
  return "credential\n" + std::string(service) + "\n" + std::string(account);
}

}  // namespace

std::string_view credential_store_name() { return "linux_secret_store"; }

std::string current_user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    return found->pw_name;
  }
  throw PlatformError("无法确定当前系统用户");
}

std::optional<std::string> read_credential(std::string_view service, std::string_view account) {
  const fs::path path = entry_path(service);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::optional<std::string> blob;
  try {
    blob = read_whole_file(path, kRecordReadLimit);
  } catch (const PlatformError&) {
    throw CredentialStoreError("无法读取系统凭据");
  }
  if (!blob) {
    return std::nullopt;
  }
  try {
    return SecretStore().unprotect(*blob, purpose_of(service, account));
  } catch (const SecretStoreError& failure) {
    throw CredentialStoreError(std::string("无法打开系统凭据：") + failure.what());
  }
}

void write_credential(std::string_view service, std::string_view account, std::string_view secret) {
  const fs::path path = entry_path(service);
  std::string blob;
  try {
    // Sealing comes before the disk is touched, so a failure here leaves an earlier entry as it
    // was.
    blob = SecretStore().protect(secret, purpose_of(service, account));
  } catch (const SecretStoreError& failure) {
    throw CredentialStoreError(std::string("无法保护系统凭据：") + failure.what());
  }
  std::error_code error;
  // New folders get their mode from the umask and an existing one keeps its own, hence the
  // separate chmod.
  fs::create_directories(path.parent_path(), error);
  ::chmod(path.parent_path().c_str(), 0700);
  try {
    write_file_atomic(path, blob, FileAccess::owner_only);
  } catch (const std::exception& failure) {
    throw CredentialStoreError(std::string("无法保存系统凭据：") + failure.what());
  }
}

}  // namespace vosketra::platform
