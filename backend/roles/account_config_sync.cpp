/*
 * Keeps one account's settings in step between a workspace's configuration file and a versioned
 * cloud copy. Both sides are compared as a portable document built from the workspace, and a small
 * state file keeps the cloud version and the last document both sides agreed on, the base of a
 * three-way merge. A sync uploads when the cloud has nothing, merges when the local document moved
 * away from the base and downloads otherwise. An upload sends the local document and merges only
 * when the cloud refuses its base version. Sync and upload take the settings lock first and the
 * vocabulary lock second; queued uploads run on detached threads and leave their failures in the
 * state file.
 */
#include "roles/account_config_sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/config_write_lock.hpp"
#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "config/account_config_products.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/anchors.hpp"
#include "config/product_classifier.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "speech/cloud_gateway.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::account_config_sync {
namespace {

namespace fs = std::filesystem;
using account_config_products::normalize_text;
using account_session::CloudGatewayError;
using cloud_gateway::CloudGateway;
using cloud_gateway::CloudGatewayHTTPError;
using json_text::member_or_null;

// Anchors with this room id are left out of the document, so they never reach the cloud.
constexpr std::string_view kPlaceholderRoomId = "0";
// Looked for in the text of a refusal, to tell an unknown member from other causes of a 400 or
// 422.
constexpr std::string_view kUnsupportedMember = "不支持的字段";

// The cloud's state of the settings document: `version` 0 when missing or empty, `document`
// null when none.
struct AccountConfigState {
  bool exists = false;
  long long version = 0;
  Json document;
  std::string content_hash;
};

// Servers have sent the version as a number and as digits; anything else reads as 0.
long long version_of(const Json& value) {
  if (json_text::is_integer(value)) {
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    return static_cast<long long>(value.get<double>());
  }
  if (value.is_string()) {
    const std::string digits = text::trim(value.get<std::string>());
    // Eighteen digits always fit a long long, so std::stoll cannot overflow: " 12 " reads as 12,
    // while a text of 19 digits or with a minus sign falls through to 0.
    if (!digits.empty() && digits.size() <= 18 && text::is_ascii_digits(digits)) {
      return std::stoll(digits);
    }
  }
  return 0;
}

// Tolerates missing members: the version becomes 0, the document stays null and the hash becomes
// an empty string.
AccountConfigState state_of(const Json& reply, bool exists) {
  AccountConfigState state;
  state.exists = exists;
  state.version = version_of(member_or_null(reply, "version"));
  state.document = member_or_null(reply, "document");
  const Json& hash = member_or_null(reply, "content_hash");
  state.content_hash = hash.is_null() ? std::string() : json_text::as_text(hash);
  return state;
}

AccountConfigState cloud_state(CloudGateway& gateway, const std::string& user_id) {
  const Json reply = gateway.account_config(user_id);
  const Json& exists = member_or_null(reply, "exists");
  // Only a JSON true counts. A missing flag or one of another type reads as no document, and a
  // sync then takes its upload path with base version 0.
  return state_of(reply, exists.is_boolean() && exists.get<bool>());
}

AccountConfigState save_cloud_document(CloudGateway& gateway, const Json& document,
                                       long long base_version, const std::string& user_id) {
  return state_of(gateway.save_account_config(document, base_version, user_id), true);
}

// Two documents the cloud and this computer wrote may order their keys differently.
bool same_value(const Json& left, const Json& right) {
  return json_text::dump_canonical(left) == json_text::dump_canonical(right);
}

// Brings a use count from any JSON type into 1..kMaximumUses. Missing, zero, negative and
// unreadable values all end as 1 through the final clamp.
long long uses_of(const Json& value) {
  long long uses = 0;
  if (json_text::is_integer(value)) {
    uses = value.get<long long>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound is tested before the cast, as converting a double too large for long long is
    // undefined.
    uses =
        number >= static_cast<double>(kMaximumUses) ? kMaximumUses : static_cast<long long>(number);
  } else if (value.is_string()) {
    const std::string digits = text::trim(value.get<std::string>());
    if (!digits.empty() && text::is_ascii_digits(digits)) {
      // Longer texts take the maximum without being parsed, so std::stoll never sees a number it
      // would throw on: "12" gives 12, "123456789" gives kMaximumUses.
      uses = digits.size() > 7 ? kMaximumUses : std::stoll(digits);
    }
  } else if (value.is_boolean()) {
    uses = value.get<bool>() ? 1 : 0;
  }
  return std::clamp<long long>(uses, 1, kMaximumUses);
}

Json product_watermarks_of(const Json& config) {
  Json watermarks = Json::object();
  const Json labels =
      json_text::object_or_empty(json_text::object_or_empty(config, "products"), "approval_labels");
  const Json catalog = product_classifier::product_catalog(config);
  // Walks the catalog and not the labels, so a label left behind for a product outside the catalog
  // does not travel.
  for (const auto& [key, entry] : catalog.items()) {
    const Json& label = member_or_null(labels, key);
    if (!label.is_object()) {
      continue;
    }
    std::string label_text = normalize_text(member_or_null(label, "text"), kMaximumGlossaryText);
    const bool enabled = product_classifier::flag_set(member_or_null(label, "enabled"));
    // A label with no text that is also off counts as no label, so both forms build the same
    // document. {"text": "", "enabled": true} is kept.
    if (!label_text.empty() || enabled) {
      watermarks[key] = Json{{"text", std::move(label_text)}, {"enabled", enabled}};
    }
  }
  return watermarks;
}

Json learned_vocabulary_of(const Json& config) {
  try {
    return normalize_learned_vocabulary(vocabulary::load_vocabulary(config));
  } catch (const std::exception&) {
    // Normalising null gives the usual shape with an empty list, so the document has this member
    // even when loading fails.
    return normalize_learned_vocabulary(Json());
  }
}

// The workspace file as stored: file and JSON errors reach the caller.
Json read_workspace_config(const fs::path& workspace_config) {
  Json config = json_text::read_file(workspace_config);
  if (!config.is_object()) {
    throw ValueError("账号配置文件无效");
  }
  return config;
}

std::string stored_user_id() {
  return account_session::session_user_id(account_session::load_session());
}

// `omitted` names the members left out of the saved document because the server refused them; it
// is empty when the whole document went through.
struct SaveOutcome {
  AccountConfigState state;
  std::vector<std::string> omitted;
};

// A server that predates a member refuses the whole document; everything else still goes.
SaveOutcome save_account_config_compatible(CloudGateway& gateway, const Json& document,
                                           long long base_version, const std::string& user_id) {
  try {
    return {save_cloud_document(gateway, document, base_version, user_id), {}};
  } catch (const CloudGatewayHTTPError& refusal) {
    const std::string said = std::string(refusal.what()) + " " + refusal.reason();
    // Both the status and the text must match, as other invalid documents may be refused with the
    // same codes.
    const bool refused_member = (refusal.status_code() == 400 || refusal.status_code() == 422) &&
                                said.find(kUnsupportedMember) != std::string::npos;
    // Only the video preferences may be dropped. Any other refusal, a 409 version conflict
    // included, goes on to the caller, and the upload relies on that to start its merge.
    if (!refused_member || !document.contains(kVideoPreferencesMember)) {
      throw;
    }
    // Reduces a copy: the caller keeps the full document for its merge base.
    Json reduced = document;
    reduced.erase(std::string(kVideoPreferencesMember));
    // The second attempt keeps the same base version. If it is refused too, that exception leaves
    // the handler and reaches the caller.
    return {save_cloud_document(gateway, reduced, base_version, user_id),
            {std::string(kVideoPreferencesMember)}};
  }
}

// The merge base is kept in the form this computer builds its own document in, so that
// only a real local change differs from it later, whatever form the cloud wrote. A member the
// cloud refused stays in it with its local value: left out, it would count as a local change
// at every later sync, and each would merge and save a new cloud version.
SyncState in_step_state(const AccountConfigState& cloud, Json last_document) {
  // Starts from a fresh state, so writing it also drops the error text of an earlier failure.
  SyncState state;
  state.version = std::max(0LL, cloud.version);
  state.content_hash = cloud.content_hash;
  state.last_document = std::move(last_document);
  return state;
}

SyncResult result_of(SyncAction action, long long version, std::vector<std::string> omitted = {}) {
  return {action, version, std::move(omitted)};
}

// The workspace file names its account; an upload for another account must not go out.
void require_workspace_of(const Json& workspace, const std::string& user_id) {
  const std::string key =
      json_text::text_or(json_text::object_or_empty(workspace, "account_workspace"), "key");
  // A workspace without a key passes; only a key that is present and belongs to another account
  // stops the upload.
  if (!key.empty() && key != account_workspace::workspace_key(user_id)) {
    throw CloudGatewayError(std::string(kUploadAccountSwitchedMessage));
  }
}

// Queued uploads still running; tests and shutdown wait for them to end.
struct UploadThreads {
  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by `mutex`. It is raised before a thread starts and lowered as that thread's last
  // step, so 0 means no upload is running or about to start.
  int running = 0;
};
UploadThreads& upload_threads() {
  static UploadThreads threads;
  return threads;
}

}  // namespace

void record_sync_failure(const fs::path& workspace_config, const RuntimeConfig& runtime,
                         const std::string& message) {
  // Keeps a sync or upload from rewriting the state file between the read and the write below.
  std::lock_guard guard(settings_lock());
  try {
    fs::path state_file;
    try {
      state_file = sync_state_path(read_workspace_config(workspace_config));
    } catch (const std::exception&) {
      // Without its own file the workspace is only known from the live configuration, which
      // is used only when it still is that workspace's.
      const auto live = runtime.current();
      const std::string live_path =
          json_text::text_or(json_text::object_or_empty(*live, "account_workspace"), "config_path");
      if (live_path.empty() ||
          utils::resolve_path(live_path) != utils::resolve_path(workspace_config)) {
        // The live configuration now belongs to another workspace, whose state file must not
        // receive this failure.
        return;
      }
      state_file = sync_state_path(*live);
    }
    // The stored state is read first and only two fields change, so the version and merge base
    // survive a failed upload and the next attempt can still merge.
    SyncState state = read_sync_state(state_file);
    state.pending = true;
    state.error = message;
    write_sync_state(state_file, state);
  } catch (const std::exception&) {
    // Nothing else records it: the next change or sync tries again.
  }
}

namespace {

// Steps that may refuse the document, done on a copy of the workspace file before anything
// is written or sent.
Json applied_config(const fs::path& workspace_config, const Json& document) {
  const Json& schema = member_or_null(document, "schema_version");
  // Only schema version 1 is accepted, the version build_account_config_document writes. Anything
  // else is refused before the workspace file is read.
  if (!document.is_object() || !json_text::is_integer(schema) || schema.get<long long>() != 1) {
    throw ValueError("云端账号配置版本无效");
  }
  Json config = read_workspace_config(workspace_config);

  const Json& anchor_list = member_or_null(document, "anchors");
  // A missing or empty anchor list leaves the local anchors as they are instead of clearing them.
  if (anchor_list.is_array() && !anchor_list.empty()) {
    const Json records = anchors::validate_anchors(anchor_list);
    anchors::sync_legacy_anchor(config, records);
    if (!config.contains("commercial")) {
      config["commercial"] = Json::object();
    }
    // A missing section is created, but one of the wrong type is refused rather than overwritten.
    // The correction section below follows the same rule.
    if (!config["commercial"].is_object()) {
      throw ValueError("商业配置无效");
    }
    config["commercial"]["setup_completed"] = true;
  }
  account_config_products::apply_account_products(config, document);
  if (!config.contains("correction")) {
    config["correction"] = Json::object();
  }
  if (!config["correction"].is_object()) {
    throw ValueError("字幕配置格式无效");
  }
  // Replaces the local glossary outright: unlike the anchors, a missing or malformed list stores
  // an empty one.
  config["correction"]["glossary"] = normalize_glossary(member_or_null(document, "glossary"));
  // The cloud copy may have been saved without this member for an older server; its absence then
  // leaves the local preferences alone.
  if (document.contains(kVideoPreferencesMember)) {
    video_preferences::apply_portable_video_preferences(
        config, document[std::string(kVideoPreferencesMember)]);
  }
  return config;
}

// The local document after an apply: the merge base of the next sync.
Json synced_document(const fs::path& workspace_config) {
  // Call this only after commit_applied: the document also includes the learned vocabulary, which
  // must already be the new one, or the base would hold the old words and the next sync would see
  // a local change.
  return build_account_config_document(read_workspace_config(workspace_config));
}

// Applies `document` to the workspace file and the live configuration. The file is read again
// under its write lock, as the cloud call since the check may have taken a while: whatever
// another writer, in this process or another, stored meanwhile outside the document stays.
Json commit_applied(const fs::path& workspace_config, RuntimeConfig& runtime,
                    const Json& document) {
  Json config;
  {
    const config_write_lock::ConfigWriteLock writing(workspace_config);
    // Throws on a bad document before write_json runs, so a refused document leaves the file as it
    // was.
    config = applied_config(workspace_config, document);
    utils::write_json(workspace_config, config);
  }
  // The result is ignored on purpose of the rule in LiveConfig: when the live configuration
  // belongs to another workspace it stays, and only the file is updated.
  runtime.replace_for_workspace(workspace_config, config);
  // The learned vocabulary is stored apart from the workspace file, so it needs its own step. A
  // document without it stores an empty list.
  vocabulary::replace_vocabulary(
      config, normalize_learned_vocabulary(member_or_null(document, "learned_vocabulary")));
  return config;
}

}  // namespace

LiveConfig::LiveConfig(Json config, fs::path workspace_config)
    : config_(std::make_shared<const Json>(std::move(config))),
      workspace_config_(utils::resolve_path(workspace_config)) {}

// Hands out a snapshot: a later replacement swaps the pointer, and readers keep the old
// configuration intact for as long as they hold it.
std::shared_ptr<const Json> LiveConfig::current() const {
  std::lock_guard guard(mutex_);
  return config_;
}

// Returns false and changes nothing when the path names another workspace, so a slow sync cannot
// put one account's settings over another's after a switch.
bool LiveConfig::replace_for_workspace(const fs::path& workspace_config, Json config) {
  std::lock_guard guard(mutex_);
  if (utils::resolve_path(workspace_config) != workspace_config_) {
    return false;
  }
  config_ = std::make_shared<const Json>(std::move(config));
  return true;
}

// Recursive because synchronize_account_config holds it while calling
// apply_account_config_document, which locks it again on the same thread.
std::recursive_timed_mutex& settings_lock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

Json normalize_glossary(const Json& value) {
  Json glossary = Json::array();
  if (!value.is_array()) {
    return glossary;
  }
  std::set<std::string> taken;
  std::size_t index = 0;
  for (const Json& item : value) {
    // The limit counts the items read, not those kept: ["A", "A", "B"] gives ["A", "B"] but uses
    // three of the allowance.
    if (index++ >= kMaximumGlossaryItems) {
      break;
    }
    std::string term = normalize_text(item, kMaximumGlossaryText);
    if (!term.empty() && taken.insert(term).second) {
      glossary.push_back(std::move(term));
    }
  }
  return glossary;
}

Json normalize_learned_vocabulary(const Json& value) {
  Json replacements = Json::array();
  const Json& items = member_or_null(value, "replacements");
  if (items.is_array()) {
    std::set<std::string> taken;
    std::size_t index = 0;
    for (const Json& item : items) {
      if (index++ >= kMaximumReplacements) {
        break;
      }
      if (!item.is_object()) {
        continue;
      }
      std::string wrong = normalize_text(member_or_null(item, "wrong"), kMaximumReplacementText);
      std::string correct =
          normalize_text(member_or_null(item, "correct"), kMaximumReplacementText);
      // Drops rules that would change nothing and keeps the first rule for each wrong text: after
      // a→b, a later a→c is ignored.
      if (wrong.empty() || correct.empty() || wrong == correct || taken.count(wrong) > 0) {
        continue;
      }
      taken.insert(wrong);
      std::string source = normalize_text(member_or_null(item, "source"), kMaximumSourceText);
      replacements.push_back(Json{{"wrong", std::move(wrong)},
                                  {"correct", std::move(correct)},
                                  {"uses", uses_of(member_or_null(item, "uses"))},
                                  {"source", source.empty() ? "cloud_sync" : source}});
    }
  }
  // The times are always null, so two computers with the same replacements build equal documents
  // whenever they last saved them.
  return Json{{"schema_version", 1},
              {"updated_at", nullptr},
              {"updated_at_utc", nullptr},
              {"replacements", std::move(replacements)}};
}

// Builds the form that is uploaded, hashed and compared with the merge base. Everything in it must
// depend on settings alone: a value that changes by itself would look like a local edit at each
// sync.
Json build_account_config_document(const Json& config) {
  Json anchor_list = Json::array();
  for (const Json& anchor : anchors::configured_anchors(config)) {
    if (json_text::text_or(anchor, "room_id") != kPlaceholderRoomId) {
      anchor_list.push_back(anchor);
    }
  }
  Json document = Json::object();
  document["schema_version"] = 1;
  document["anchors"] = std::move(anchor_list);
  document["custom_products"] = account_config_products::portable_account_products(config);
  document["product_watermarks"] = product_watermarks_of(config);
  document["glossary"] = normalize_glossary(
      member_or_null(json_text::object_or_empty(config, "correction"), "glossary"));
  document["learned_vocabulary"] = learned_vocabulary_of(config);
  document[std::string(kVideoPreferencesMember)] =
      video_preferences::portable_video_preferences(config);
  return document;
}

std::string document_hash(const Json& document) {
  // Hashes the canonical text, so the order of the keys does not change the result.
  return digest::sha256_hex(json_text::dump_canonical(document));
}

// Three-way merge by whole top-level members. With base glossary [a] and anchors [x], local
// glossary [a, b] and cloud anchors [x, y], the result has [a, b] and [x, y]. If both sides
// changed the same member, the local value wins entirely. Members found only in the cloud stay.
Json merge_account_config_documents(const Json& cloud, const Json& local, const Json& last) {
  Json merged = cloud.is_object() ? cloud : Json::object();
  for (const auto& [key, value] : local.items()) {
    const Json* before = json_text::member(last, key);
    // A member the base lacks counts as a local change too.
    if (before == nullptr || !same_value(*before, value)) {
      merged[key] = value;
    }
  }
  return merged;
}

fs::path sync_state_path(const Json& config) {
  return utils::get_project_paths(config).account_runtime / std::string(kStateFileName);
}

SyncState read_sync_state(const fs::path& state_file) {
  // Each member is checked separately, so one of the wrong type falls back to its empty value
  // without losing the others.
  const Json stored = utils::read_optional_json_object(state_file, platform::kRecordReadLimit);
  SyncState state;
  const Json& version = member_or_null(stored, "version");
  state.version = json_text::is_integer(version) ? std::max(0LL, version.get<long long>()) : 0;
  const Json& hash = member_or_null(stored, "content_hash");
  state.content_hash = hash.is_string() ? hash.get<std::string>() : std::string();
  const Json& last = member_or_null(stored, "last_document");
  // Null means there is no merge base; sync and upload both choose their path by testing for an
  // object here.
  state.last_document = last.is_object() ? last : Json();
  const Json& pending = member_or_null(stored, "pending");
  state.pending = pending.is_boolean() && pending.get<bool>();
  state.error = normalize_text(member_or_null(stored, "error"), kMaximumErrorText);
  return state;
}

void write_sync_state(const fs::path& state_file, const SyncState& state) {
  fs::create_directories(state_file.parent_path());
  utils::write_json(state_file, Json{{"schema_version", 1},
                                     {"version", std::max(0LL, state.version)},
                                     {"content_hash", state.content_hash},
                                     {"last_document", state.last_document},
                                     {"pending", state.pending},
                                     {"error", normalize_text(state.error, kMaximumErrorText)}});
}

std::string_view action_text(SyncAction action) {
  switch (action) {
    case SyncAction::merged:
      return "merged";
    case SyncAction::downloaded:
      return "downloaded";
    case SyncAction::uploaded:
      return "uploaded";
    case SyncAction::conflict:
      return "conflict";
  }
  // Reached only by a value outside the enumeration.
  return "uploaded";
}

Json SyncResult::to_json() const {
  Json body{{"action", action_text(action)}, {"version", version}};
  // A conflict saved nothing, so there are no omitted members to report.
  if (action != SyncAction::conflict) {
    body["compatibility_omitted_fields"] = compatibility_omitted_fields;
  }
  return body;
}

SyncResult synchronize_account_config(const fs::path& workspace_config, RuntimeConfig& runtime) {
  std::lock_guard guard(settings_lock());
  // Held to the end, so the learned vocabulary cannot change between building the local document
  // and recording the merge base. Keep this order of the two locks, which upload_account_config
  // shares.
  const auto vocabulary_hold = vocabulary::hold_vocabulary_lock();
  const std::string user_id = stored_user_id();
  if (user_id.empty()) {
    throw CloudGatewayError("请先登录Vosketra账号");
  }
  const auto live = runtime.current();
  CloudGateway gateway(*live);
  const AccountConfigState cloud = cloud_state(gateway, user_id);
  if (!cloud.exists) {
    const Json workspace = read_workspace_config(workspace_config);
    const Json local = build_account_config_document(workspace);
    // Base version 0 stands for a cloud that holds no document yet.
    SaveOutcome saved = save_account_config_compatible(gateway, local, 0, user_id);
    write_sync_state(sync_state_path(workspace), in_step_state(saved.state, local));
    return result_of(SyncAction::uploaded, saved.state.version, std::move(saved.omitted));
  }
  // Must be refused here: the merge would treat it as an empty object and send a document without
  // the cloud's members.
  if (!cloud.document.is_object()) {
    throw ValueError("云端账号配置格式无效");
  }
  const Json workspace = read_workspace_config(workspace_config);
  const fs::path state_file = sync_state_path(workspace);
  const Json local = build_account_config_document(workspace);
  const SyncState state = read_sync_state(state_file);
  // Without a base there is no telling which side changed, so a first sync takes the cloud's
  // document. With one, a local document equal to it has nothing to send and is also replaced by
  // the cloud's.
  if (state.last_document.is_object() && !same_value(local, state.last_document)) {
    const Json merged = merge_account_config_documents(cloud.document, local, state.last_document);
    applied_config(workspace_config, merged);  // refused before anything is sent
    // Sent before the workspace is touched: if the cloud refuses, the file and the merge base stay
    // as they were and the next sync merges afresh. A 409 is not retried here but reaches the
    // caller.
    SaveOutcome saved = save_account_config_compatible(gateway, merged, cloud.version, user_id);
    commit_applied(workspace_config, runtime, merged);
    write_sync_state(state_file, in_step_state(saved.state, synced_document(workspace_config)));
    return result_of(SyncAction::merged, saved.state.version, std::move(saved.omitted));
  }
  apply_account_config_document(workspace_config, runtime, cloud.document);
  write_sync_state(state_file, in_step_state(cloud, synced_document(workspace_config)));
  return result_of(SyncAction::downloaded, cloud.version);
}

SyncResult upload_account_config(const fs::path& workspace_config, RuntimeConfig& runtime,
                                 const std::string& expected_user_id) {
  std::lock_guard guard(settings_lock());
  const auto vocabulary_hold = vocabulary::hold_vocabulary_lock();
  const std::string stored = stored_user_id();
  const std::string user_id = expected_user_id.empty() ? stored : expected_user_id;
  // The expected id was taken when the upload was queued, so a sign-out or a change of account
  // since then stops it. An empty one means whoever is signed in now.
  if (user_id.empty() || stored != user_id) {
    throw CloudGatewayError(std::string(kUploadAccountSwitchedMessage));
  }
  const Json workspace = read_workspace_config(workspace_config);
  require_workspace_of(workspace, user_id);
  const fs::path state_file = sync_state_path(workspace);
  SyncState state = read_sync_state(state_file);
  // The cloud holds a version this computer never merged: replacing it would wipe what
  // other computers saved, so the change waits for a sync to merge it.
  if (!state.last_document.is_object() && state.version > 0) {
    state.pending = true;
    state.error = std::string(kConflictMessage);
    write_sync_state(state_file, state);
    return result_of(SyncAction::conflict, state.version);
  }
  const Json local = build_account_config_document(workspace);
  const auto live = runtime.current();
  CloudGateway gateway(*live);
  SaveOutcome saved;
  // Stands unless a merge below changes the workspace, after which the base must be rebuilt from
  // the file.
  Json merge_base = local;
  try {
    saved = save_account_config_compatible(gateway, local, std::max(0LL, state.version), user_id);
  } catch (const CloudGatewayHTTPError& refusal) {
    // 409 means the cloud has moved past our base version; other failures go to the caller.
    if (refusal.status_code() != 409) {
      throw;
    }
    const AccountConfigState cloud = cloud_state(gateway, user_id);
    // No merge is possible without both a base and a cloud document. The conflict is stored with
    // the cloud's version, and while the base is still missing, later uploads stop at the check
    // above instead of asking the cloud again.
    if (!state.last_document.is_object() || !cloud.document.is_object()) {
      SyncState conflict;
      conflict.version = std::max(0LL, cloud.version);
      conflict.content_hash = cloud.content_hash;
      conflict.last_document = state.last_document;
      conflict.pending = true;
      conflict.error = std::string(kConflictMessage);
      write_sync_state(state_file, conflict);
      return result_of(SyncAction::conflict, conflict.version);
    }
    const Json merged = merge_account_config_documents(cloud.document, local, state.last_document);
    applied_config(workspace_config, merged);  // refused before anything is sent
    // Uses the version just read. Should the cloud move again in between, this second refusal is
    // not caught here and nothing has been written locally.
    saved = save_account_config_compatible(gateway, merged, cloud.version, user_id);
    commit_applied(workspace_config, runtime, merged);
    merge_base = synced_document(workspace_config);
  }
  write_sync_state(state_file, in_step_state(saved.state, merge_base));
  // A merge made on the way is still reported as uploaded.
  return result_of(SyncAction::uploaded, saved.state.version, std::move(saved.omitted));
}

void queue_account_config_upload(const fs::path& workspace_config,
                                 std::shared_ptr<RuntimeConfig> runtime) {
  std::string user_id;
  try {
    // Read now and not on the thread, so the upload stays tied to the account that made the
    // change.
    user_id = stored_user_id();
  } catch (const std::exception&) {
    return;  // the session cannot be read now: the next change or sync uploads
  }
  if (user_id.empty() || !runtime) {
    return;
  }
  UploadThreads& threads = upload_threads();
  {
    std::lock_guard guard(threads.mutex);
    // Counted before the thread exists, so a wait that starts right after this call cannot miss
    // it.
    ++threads.running;
  }
  try {
    // The thread is detached and may outlive the caller, so it owns copies of the path and id and
    // a share of the runtime.
    std::thread([workspace_config, runtime = std::move(runtime), user_id] {
      platform::set_current_thread_name(kUploadThreadName);
      try {
        upload_account_config(workspace_config, *runtime, user_id);
      } catch (const std::exception& failure) {
        record_sync_failure(workspace_config, *runtime, failure.what());
      } catch (...) {
        // Such an exception carries no text, hence the fixed message. Letting it leave the thread
        // would terminate the process.
        record_sync_failure(workspace_config, *runtime, "账号配置上传失败");
      }
      UploadThreads& ending = upload_threads();
      std::lock_guard guard(ending.mutex);
      --ending.running;
      ending.ended.notify_all();
    }).detach();
  } catch (const std::exception&) {
    std::lock_guard guard(threads.mutex);
    // The thread could not be started, so its count is taken back; otherwise
    // wait_for_queued_uploads would never return.
    --threads.running;
    threads.ended.notify_all();
  }
}

// Waits without a time limit, and uploads queued meanwhile count as well. Never call it while
// holding settings_lock: the uploads need that lock to finish, and both sides would wait forever.
void wait_for_queued_uploads() {
  UploadThreads& threads = upload_threads();
  std::unique_lock guard(threads.mutex);
  threads.ended.wait(guard, [&] { return threads.running == 0; });
}

// Leaves the sync state alone. Unless the caller records a new base afterwards, as
// synchronize_account_config does, the applied differences count as local changes at the next
// sync.
Json apply_account_config_document(const fs::path& workspace_config, RuntimeConfig& runtime,
                                   const Json& document) {
  std::lock_guard guard(settings_lock());
  return commit_applied(workspace_config, runtime, document);
}

Json account_config_sync_status(const Json& config) {
  SyncState state;
  try {
    state = read_sync_state(sync_state_path(config));
  } catch (const std::exception&) {
    // no usable paths: the empty state
  }
  // Stays empty when the document cannot be built; the version, pending flag and error are still
  // reported.
  std::string local_hash;
  try {
    local_hash = document_hash(build_account_config_document(config));
  } catch (const std::exception&) {
  }
  return Json{{"version", state.version},
              {"pending", state.pending},
              {"error", state.error},
              {"local_hash", local_hash}};
}

}  // namespace vosketra::account_config_sync
