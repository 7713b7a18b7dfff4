// The stored cloud sign-in session and the switches of the `commercial` section: cloud mode,
// account requirement, packaged desktop runtime. Thread- and process-safe: every store
// operation runs as one transaction under a re-entrant process lock and a file lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::account_session {

// Base error of the cloud client family; its message is meant for the user. The cloud
// client's HTTP and session errors derive from it.
VOSKETRA_DECLARE_ERROR(CloudGatewayError, ::vosketra::Error);

inline constexpr std::string_view kDesktopEnv = "VOSKETRA_DESKTOP";
inline constexpr std::string_view kSecureDirName = "secure";
inline constexpr std::string_view kSessionFileName = "account-session.dpapi";
inline constexpr std::string_view kLockFileName = "account-session.lock";
// The service's former regional address; a development setting still naming it is sent to
// the canonical address, where the same service now answers.
inline constexpr std::string_view kRetiredCloudBaseUrl = "https://api-sh.ostrak.cn";

// The `commercial` object of the configuration, or {} when missing or not an object.
Json commercial_config(const Json& config);

// True when VOSKETRA_DESKTOP (trimmed) is "1" or this is the packaged program.
bool packaged_desktop_runtime();

// Cloud mode: always in the packaged desktop runtime, else when commercial.mode (trimmed,
// lower-cased) is "ostrak_cloud". Never throws.
bool cloud_mode_enabled(const Json& config);

// True whenever cloud mode is on, else commercial.account_required as a boolean.
bool account_required(const Json& config);

// The cloud API base URL: the release's canonical one, except in an unpackaged run with
// VOSKETRA_LOCAL_DEV "1" (VOSKETRA_CLOUD_BASE_URL, else commercial.cloud_base_url, trailing
// "/" removed; the retired regional address maps to the canonical one). Throws
// CloudGatewayError "云端服务地址无效" for a non-HTTP(S) address.
std::string gateway_base_url(const Json& config);

// The offline account status shown by the local API: enabled, required, authenticated,
// cloud_base_url, account, the four cached snapshots, mode and setup_completed. No network.
Json local_account_status(const Json& config);

// The session file and its lock file under the data root's `secure` folder.
std::filesystem::path session_file_path();
std::filesystem::path session_lock_path();

// Runs `body` inside the session transaction: the process lock, and the file lock taken only
// by the outermost scope of a thread. Throws CloudGatewayError when the file lock cannot be
// opened or is not obtained within 30 s.
void with_session_scope(const std::function<void()>& body);

// Stores the session (compact JSON, sealed by the secret store, atomic replace). Throws
// CloudGatewayError "登录服务返回内容不完整" unless account is present and access_token and
// refresh_token are non-empty texts, and the store's messages for other failures; the old file
// then stays.
void save_session(const Json& session);

// The stored session object; nullopt when nothing is stored or it cannot be opened, parsed
// or is not an object (a damaged or foreign file reads as signed out). Throws only when the
// lock cannot be taken.
std::optional<Json> load_session();

// account.user.id as trimmed text; "" when any level is missing or not an object.
std::string session_user_id(const std::optional<Json>& session);

// True when the session has both tokens non-empty and a given expected token differs.
bool session_tokens_changed(const Json& session, const std::optional<std::string>& access_token,
                            const std::optional<std::string>& refresh_token);

// Overwrites top-level members from `updates` and removes `removals`, from the state read
// inside the same transaction. nullopt when nothing is stored; the stored session unchanged
// when it belongs to another user than a non-blank `expected_user_id`.
std::optional<Json> merge_session_fields(const Json& updates,
                                         const std::vector<std::string>& removals = {},
                                         const std::optional<std::string>& expected_user_id = {});

// Applies a refresh reply only when the stored refresh token is still `expected_refresh`;
// a stale reply returns the newer stored session; a reply for another user writes nothing
// and gives nullopt.
std::optional<Json> replace_session_if_refresh_matches(const std::string& expected_refresh,
                                                       const Json& reply);

// Deletes the session when `expected_refresh` is non-empty and still stored.
bool delete_session_if_refresh_matches(const std::string& expected_refresh);

// Removes the stored session (errors ignored).
void delete_secret();

// {authenticated} or {authenticated, user_id_sha256, session_key_sha256}: short hashes only.
Json session_identity_diagnostic();

// First 16 hex digits of SHA-256 of the trimmed text; "" for a blank text.
std::string short_identity_hash(std::string_view value);

}  // namespace vosketra::account_session
