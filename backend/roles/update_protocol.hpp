// The installer-update handshake (update.stop, update.freeze, update.accepted), the local
// API's write markers in api-mutations, the API boot nonce and the private JSON writer.
// Every test of a file fails closed. Stateless; safe from any thread and any process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::update_protocol {

// The coordination state cannot be trusted, created or removed; the message says which.
VOSKETRA_DECLARE_ERROR(UpdateProtocolError, ::vosketra::Error);

inline constexpr std::string_view kUpdateStopName = "update.stop";
inline constexpr std::string_view kUpdateFreezeName = "update.freeze";
inline constexpr std::string_view kUpdateAcceptName = "update.accepted";
inline constexpr std::string_view kUpdateStopContent = "installer-update-v1\n";
inline constexpr std::string_view kUpdateFreezeContent = "supervisor-freeze-v1\n";
inline constexpr std::string_view kApiMutationDirName = "api-mutations";
inline constexpr std::size_t kMaxMutationMarkerBytes = 256;

// The markers in the configuration's coordination runtime folder (paths.runtime).
std::filesystem::path update_stop_path(const Json& config);
std::filesystem::path update_freeze_path(const Json& config);
std::filesystem::path update_accept_path(const Json& config);

// Whether the marker is a regular file (never a link) of exactly the expected bytes. False
// on any doubt, including a configuration without a runtime folder; never throws.
bool valid_update_stop_request(const Json& config);
bool valid_update_freeze_request(const Json& config);
// The same check of the freeze marker at `freeze_path` (update_freeze_path), for a watch that
// resolves the path once and looks several times a second.
bool valid_update_freeze_at(const std::filesystem::path& freeze_path);
bool valid_update_accept(const Json& config);
// update.stop or update.accepted is valid: the local API refuses writes.
bool local_writes_frozen(const Json& config);

// Creates update.freeze exclusively (owner-only) and returns its path; an existing valid
// freeze is success and stays unchanged. Throws UpdateProtocolError for a foreign file;
// file errors reach the caller, and a half-written freeze is deleted.
std::filesystem::path create_update_freeze(const Json& config);
// Deletes a valid update.freeze; nothing when absent. Throws UpdateProtocolError (the file
// stays) when it is not a trusted marker.
void remove_update_freeze(const Json& config);
// Renames update.stop to update.accepted in one step that never replaces an existing
// update.accepted, and returns the accepted path. Throws UpdateProtocolError when the
// request is gone or malformed, when update.accepted exists, or when the rename fails.
std::filesystem::path claim_update_stop_request(const Json& config);
// Deletes a valid update.accepted; nothing when absent; UpdateProtocolError as above.
void remove_update_accept(const Json& config);

// runtime/api-mutations.
std::filesystem::path api_mutation_directory(const std::filesystem::path& runtime);
// 32 lower-case hex digits from 16 random bytes.
std::string new_api_boot_nonce();

// At an API start: deletes the valid markers of the previous API generation when that one
// is dead (its pid equals `current_pid` or no longer runs); everything else stays.
// Throws UpdateProtocolError when the marker folder cannot be secured or listed.
void prepare_api_mutation_generation(const std::filesystem::path& runtime,
                                     platform::ProcessId current_pid,
                                     std::optional<long long> previous_pid,
                                     std::string_view previous_boot_nonce);
// Registers one write request: a new owner-only marker file, written and synced under a
// temporary name in `runtime` and only then moved into the folder, so it is complete the
// moment it appears. Returns its path. Throws UpdateProtocolError (bad boot nonce, untrusted
// folder, marker not created); a write failure deletes the file and reaches the caller.
std::filesystem::path begin_api_mutation(const std::filesystem::path& runtime,
                                         platform::ProcessId pid, std::string_view boot_nonce);
// Deletes a marker (absent is fine). Throws UpdateProtocolError when deleting fails.
void finish_api_mutation(const std::filesystem::path& marker);
// Whether any write request is registered. A marker deleted while the folder is read has
// finished and is skipped. Throws UpdateProtocolError for an untrusted folder and for the
// first entry that is not a valid marker, so one foreign file keeps every caller failing
// closed.
bool api_mutation_in_progress(const std::filesystem::path& runtime);

// Writes `value` as compact JSON (no blanks, non-ASCII kept, no line end) through an
// exclusive owner-only temporary file, synced, then replacing `path`, which ends up 0600.
// Errors reach the caller; the temporary file never stays behind.
void write_private_json(const std::filesystem::path& path, const Json& value);

}  // namespace vosketra::update_protocol
