// Account settings sync: the portable settings document of a workspace (anchors, custom
// products and labels, glossary, learned vocabulary, video preferences), its state file
// `config-sync.json`, and the download, field-by-field merge and upload against the cloud's
// versioned copy. Thread-safe: every sync, upload and apply runs under the process-wide
// settings lock, which the settings routes take around their own read-modify-write too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::account_config_sync {

inline constexpr std::string_view kStateFileName = "config-sync.json";
inline constexpr std::string_view kUploadThreadName = "vosketra-config-sync";
inline constexpr std::string_view kConflictMessage = "检测到其他电脑的新配置，请先同步后再修改";
inline constexpr std::string_view kUploadAccountSwitchedMessage =
    "登录账号已切换，已取消旧账号配置上传";
inline constexpr std::string_view kVideoPreferencesMember = "video_preferences";
inline constexpr std::size_t kMaximumGlossaryItems = 500;
inline constexpr std::size_t kMaximumGlossaryText = 80;
inline constexpr std::size_t kMaximumReplacements = 2000;
inline constexpr std::size_t kMaximumReplacementText = 80;
inline constexpr std::size_t kMaximumSourceText = 40;
inline constexpr long long kMaximumUses = 1'000'000;
inline constexpr std::size_t kMaximumErrorText = 160;

// The calling process's live configuration: readers take whole immutable snapshots, and a
// sync publishes a new one only while the configuration still belongs to the workspace it
// applied to, so a late upload of a previous account never replaces the current one.
class RuntimeConfig {
 public:
  virtual ~RuntimeConfig() = default;
  virtual std::shared_ptr<const Json> current() const = 0;
  // Publishes `config` when the live configuration is still that of the workspace whose
  // file is `workspace_config`; false (nothing changed) otherwise.
  virtual bool replace_for_workspace(const std::filesystem::path& workspace_config,
                                     Json config) = 0;
};

// A RuntimeConfig for processes without a server: one configuration of one workspace file.
class LiveConfig final : public RuntimeConfig {
 public:
  LiveConfig(Json config, std::filesystem::path workspace_config);
  std::shared_ptr<const Json> current() const override;
  bool replace_for_workspace(const std::filesystem::path& workspace_config, Json config) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Json> config_;
  std::filesystem::path workspace_config_;
};

// The process-wide settings lock (re-entrant). Held by every sync, upload and apply, and by
// the settings routes around read, change, write and publish. Never take it while holding
// the vocabulary lock: the sync takes the vocabulary lock inside it.
std::recursive_timed_mutex& settings_lock();

// The glossary as synced: a non-list gives []; the first 500 items, each normalised to at
// most 80 characters; empty and repeated items dropped; order kept.
Json normalize_glossary(const Json& value);

// The learned vocabulary as synced: {schema_version 1, updated_at null, updated_at_utc null,
// replacements [{wrong, correct, uses, source}]} from the first 2,000 items; see the limits
// above. Never throws.
Json normalize_learned_vocabulary(const Json& value);

// The settings document of a configuration: schema_version, anchors (without the placeholder
// room "0"), custom_products, product_watermarks, glossary, learned_vocabulary and
// video_preferences, in that order. An unreadable vocabulary file counts as empty. Throws
// only for an anchor list whose product keys are malformed.
Json build_account_config_document(const Json& config);

// Lowercase hex SHA-256 of the document's canonical JSON (sorted keys, no blanks, non-ASCII
// kept).
std::string document_hash(const Json& document);

// The cloud document with every top-level member that changed locally since `last` (a member
// missing from `last` counts as changed) taken from `local`. Members compare whole.
Json merge_account_config_documents(const Json& cloud, const Json& local, const Json& last);

// The state file of a workspace configuration: `paths.account_runtime`/config-sync.json.
std::filesystem::path sync_state_path(const Json& config);

struct SyncState {
  long long version = 0;
  std::string content_hash;
  Json last_document;  // an object, or null when never synchronised
  bool pending = false;
  std::string error;
};
// A missing, unreadable or non-object file reads as the empty state.
SyncState read_sync_state(const std::filesystem::path& state_file);
// Writes atomically; `error` is normalised to at most 160 characters (longer gives "").
void write_sync_state(const std::filesystem::path& state_file, const SyncState& state);

enum class SyncAction { merged, downloaded, uploaded, conflict };
std::string_view action_text(SyncAction action);

struct SyncResult {
  SyncAction action = SyncAction::uploaded;
  long long version = 0;
  std::vector<std::string> compatibility_omitted_fields;
  // {action, version, compatibility_omitted_fields}; a conflict carries no field list.
  Json to_json() const;
};

// Sign-in and refresh: downloads the cloud document and applies it, merging the members
// changed here since the last sync (then saved with the cloud version as base), or uploads
// the local document when the account has none. Blocks on the network. Throws
// CloudGatewayError "请先登录Vosketra账号" when signed out, ValueError for an unusable cloud
// document or workspace file, and the cloud's errors (a 409 included) with nothing applied
// and the state file unchanged.
SyncResult synchronize_account_config(const std::filesystem::path& workspace_config,
                                      RuntimeConfig& runtime);

// Uploads the local document based on the last synchronised version. After a 409 it merges
// against the cloud document and saves again; without a merge base it stores the conflict
// as pending and returns `conflict`, and sends nothing until a sync has merged the cloud
// document. Throws CloudGatewayError kUploadAccountSwitchedMessage when the workspace or
// `expected_user_id` is not the signed-in account's, and the cloud's errors.
SyncResult upload_account_config(const std::filesystem::path& workspace_config,
                                 RuntimeConfig& runtime, const std::string& expected_user_id = "");

// Starts one background thread "vosketra-config-sync" running upload_account_config for the
// signed-in user, and returns at once; nothing when signed out. A failure of that upload is
// stored in the state file as pending with its message. `runtime` is kept until the thread
// ends.
void queue_account_config_upload(const std::filesystem::path& workspace_config,
                                 std::shared_ptr<RuntimeConfig> runtime);

// Blocks until every queued upload thread of this process has ended.
void wait_for_queued_uploads();

// Marks the workspace's sync state pending with `message` (normalised to at most 160
// characters), keeping its version and merge base: how a sync or upload that failed shows in
// the sync status. The state file is found through the workspace file, else through
// `runtime` while that is still the workspace's configuration. Never throws.
void record_sync_failure(const std::filesystem::path& workspace_config,
                         const RuntimeConfig& runtime, const std::string& message);

// Writes the document into the workspace file (anchors when non-empty, products and labels,
// glossary, video preferences when present), publishes the new file content as the live
// configuration (when still that workspace's) and replaces the vocabulary file with the
// document's. Returns the new configuration. Throws ValueError ("云端账号配置版本无效",
// "账号配置文件无效", "字幕配置格式无效", and the anchors', products' and preferences'
// messages) before anything is written; a failure of the vocabulary write leaves the new
// configuration written.
Json apply_account_config_document(const std::filesystem::path& workspace_config,
                                   RuntimeConfig& runtime, const Json& document);

// {version, pending, error, local_hash} of a configuration's workspace, for the dashboard.
// Never throws: unusable state reads as empty, an unbuildable document hashes as "".
Json account_config_sync_status(const Json& config);

}  // namespace vosketra::account_config_sync
