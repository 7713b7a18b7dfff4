// The operating system's per-user credential store: one secret per (service, account) entry,
// readable only by the same user. Safe from any thread; entries are shared by processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vosketra/platform/error.hpp"

namespace vosketra::platform {

// The store exists but an entry could not be read or written. No secret is ever in the text.
VOSKETRA_DECLARE_ERROR(CredentialStoreError, PlatformError);

// The name status reports give this platform's store ("windows_credential_store" on Windows,
// "linux_secret_store" here). Never throws.
std::string_view credential_store_name();

// The name of the signed-in operating-system user, the account of the product's entries.
// Throws PlatformError when the system cannot name the user.
std::string current_user_name();

// The secret of the entry, or nullopt when there is none. Throws CredentialStoreError when an
// entry exists but cannot be opened (damaged, sealed for another user or entry).
std::optional<std::string> read_credential(std::string_view service, std::string_view account);

// Creates or replaces the entry. Throws CredentialStoreError when it cannot be stored; an
// earlier entry then stays as it was.
void write_credential(std::string_view service, std::string_view account, std::string_view secret);

}  // namespace vosketra::platform
