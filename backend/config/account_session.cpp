/*
 * Keeps the sign-in session as one sealed JSON file and answers questions about account mode from
 * the configuration and the environment. Saving checks the session, serializes it, seals it and
 * replaces the file; loading reverses those steps and treats unreadable content as no session.
 * Operations that read, compare and then write run inside one with_session_scope, and the load,
 * save or delete they call joins that scope instead of locking again. The decision to change the
 * store therefore rests on the state read under the same lock.
 */
#include "config/account_session.hpp"

#include <chrono>
#include <mutex>
#include <sstream>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/secret_store.hpp"

namespace vosketra::account_session {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalDevEnv = "VOSKETRA_LOCAL_DEV";
constexpr std::string_view kCloudBaseUrlEnv = "VOSKETRA_CLOUD_BASE_URL";
// Given to both protect and unprotect, which have to name the same purpose.
constexpr std::string_view kSessionPurpose = "Vosketra account session";
constexpr auto kLockWait = std::chrono::seconds(30);

// The process lock orders this process's threads; the file lock, held only by the outermost
// scope of the thread that owns the process lock, orders the processes.
std::recursive_mutex session_mutex;
// Above 0 while this thread is inside a session scope; it is read and changed only with
// session_mutex held.
thread_local int scope_depth = 0;

fs::path secure_dir() { return utils::installation_root(std::nullopt) / kSecureDirName; }

// Opens the file without locking it; with_session_scope does the waiting. Failures to create the
// folder or open the file both become the one user message.
platform::FileLock open_lock_file() {
  const fs::path path = session_lock_path();
  try {
    fs::create_directories(path.parent_path());
    // Owner-only: the lock opens no session, but another user must not be able to hold it.
    return platform::FileLock(path, platform::FileAccess::owner_only);
  } catch (const std::exception&) {
    throw CloudGatewayError("无法创建登录状态进程锁，请检查当前用户的数据目录权限");
  }
}

using json_text::member;
using json_text::truthy;

// Values other than strings become compact JSON, so a numeric user id 42 and the text "42" compare
// equal. A missing member and null both give "".
std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return {};
  }
  return value->is_string() ? value->get<std::string>() : json_text::dump_compact(*value);
}

std::string string_member(const Json& object, const char* key) {
  return text_of(member(object, key));
}

std::optional<std::string> read_stored_text() {
  const fs::path path = session_file_path();
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    // The older credential-store entry has no counterpart on this platform: nothing to adopt.
    return std::nullopt;
  }
  try {
    const auto blob = platform::read_whole_file(path, platform::kRecordReadLimit);
    if (!blob) {
      return std::nullopt;
    }
    // A blob that cannot be unsealed throws here and ends as nullopt, so the caller sees a
    // signed-out state instead of an error.
    return platform::SecretStore().unprotect(*blob, kSessionPurpose);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sealing comes before any file work, so a failure there leaves the previous session file
// untouched.
void store_text(const std::string& text) {
  std::string blob;
  try {
    blob = platform::SecretStore().protect(text, kSessionPurpose);
  } catch (const platform::PlatformError& error) {
    throw CloudGatewayError("Windows安全存储操作失败（系统错误 " + std::to_string(error.code()) +
                            "）");
  }
  try {
    fs::create_directories(secure_dir());
    platform::write_file_atomic(session_file_path(), blob, platform::FileAccess::owner_only);
  } catch (const std::exception&) {
    throw CloudGatewayError("无法保存Windows登录状态，请检查当前用户的数据目录权限");
  }
}

}  // namespace

// Returns a copy. Callers keep it in a local variable because the pointers that member returns
// point into it.
Json commercial_config(const Json& config) {
  const Json* section = member(config, "commercial");
  return section != nullptr && section->is_object() ? *section : Json::object();
}

bool packaged_desktop_runtime() {
  const auto desktop = platform::get_env(kDesktopEnv);
  return (desktop && text::trim(*desktop) == "1") || build_info::kPackaged;
}

bool cloud_mode_enabled(const Json& config) {
  // Tested before the configuration, so commercial.mode cannot turn cloud mode off in a packaged
  // run.
  if (packaged_desktop_runtime()) {
    return true;
  }
  const Json commercial = commercial_config(config);
  const Json* mode = member(commercial, "mode");
  const std::string value = mode == nullptr ? "direct_dev" : text_of(mode);
  return text::to_lower(text::trim(value)) == "ostrak_cloud";
}

bool account_required(const Json& config) {
  if (cloud_mode_enabled(config)) {
    return true;
  }
  const Json commercial = commercial_config(config);
  return truthy(member(commercial, "account_required"));
}

std::string gateway_base_url(const Json& config) {
  const auto local_dev = platform::get_env(kLocalDevEnv);
  // Both overrides below need an unpackaged run and the development switch set to "1"; otherwise
  // neither is looked at.
  if (packaged_desktop_runtime() || !local_dev || text::trim(*local_dev) != "1") {
    return std::string(build_info::kCanonicalCloudBaseUrl);
  }
  std::string url = text::trim(platform::get_env(kCloudBaseUrlEnv).value_or(""));
  if (url.empty()) {
    const Json commercial = commercial_config(config);
    const Json* configured = member(commercial, "cloud_base_url");
    // Only a missing setting falls back to the canonical address. One that is present but null or
    // blank stays "" and is refused by the scheme check below.
    url = configured == nullptr ? std::string(build_info::kCanonicalCloudBaseUrl)
                                : text::trim(text_of(configured));
  }
  while (url.ends_with('/')) {
    url.pop_back();
  }
  if (url == kRetiredCloudBaseUrl) {
    url = std::string(build_info::kCanonicalCloudBaseUrl);
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throw CloudGatewayError("云端服务地址无效");
  }
  return url;
}

Json local_account_status(const Json& config) {
  const auto session = load_session();
  // Gives null when there is no session or the member is not an object, so the keys filled from it
  // are present in the status either way.
  const auto stored_object = [&](const char* key) -> Json {
    const Json* value = session ? member(*session, key) : nullptr;
    return value != nullptr && value->is_object() ? *value : Json();
  };
  const Json account = stored_object("account");
  const Json commercial = commercial_config(config);
  const Json* mode = member(commercial, "mode");
  const Json* setup = member(commercial, "setup_completed");
  Json status = Json::object();
  status["enabled"] = cloud_mode_enabled(config);
  status["required"] = account_required(config);
  // Needs both a non-empty access token and an account object; the refresh token is not consulted.
  status["authenticated"] =
      session && !string_member(*session, "access_token").empty() && account.is_object();
  status["cloud_base_url"] = gateway_base_url(config);
  status["account"] = session && member(*session, "account") ? (*session)["account"] : Json();
  for (const char* key : {"invite", "affiliate", "admin_affiliates", "admin_operations"}) {
    status[key] = stored_object(key);
  }
  status["mode"] = mode == nullptr ? std::string("direct_dev") : text_of(mode);
  status["setup_completed"] = truthy(setup);
  return status;
}

fs::path session_file_path() { return secure_dir() / kSessionFileName; }

fs::path session_lock_path() { return secure_dir() / kLockFileName; }

// The process lock comes first and is held while waiting for the file lock, so other threads of
// this process queue behind the same wait. An exception from body passes through after the locks
// are released.
void with_session_scope(const std::function<void()>& body) {
  std::lock_guard process_guard(session_mutex);
  if (scope_depth > 0) {
    ++scope_depth;
    // Lowers the depth even when body throws. With save_session called inside
    // merge_session_fields, the depth goes 1, 2, 1 and the file lock stays held throughout.
    struct Restore {
      ~Restore() { --scope_depth; }
    } restore;
    body();
    return;
  }
  platform::FileLock lock = open_lock_file();
  if (!lock.lock_for(kLockWait)) {
    throw CloudGatewayError("无法锁定登录状态，请关闭重复运行的客户端后重试");
  }
  // Set only once the file lock is held, so a timeout leaves the depth at 0 and the next call
  // tries the lock again.
  scope_depth = 1;
  // Destroyed before lock and process_guard, so the depth is reset and the file unlocked while
  // other threads still wait on the mutex.
  struct Release {
    platform::FileLock& lock;
    ~Release() {
      scope_depth = 0;
      lock.unlock();
    }
  } release{lock};
  body();
}

namespace {

// A token the next request could send: null or "" would sign the user out on the next call
// while the store claims a session.
bool usable_token(const Json& session, std::string_view key) {
  const auto found = session.find(key);
  return found != session.end() && found->is_string() && !found->get<std::string>().empty();
}

}  // namespace

void save_session(const Json& session) {
  // Checked before any lock is taken, so an incomplete reply cannot disturb the stored session.
  // The account member only has to exist.
  if (!session.is_object() || !session.contains("account") ||
      !usable_token(session, "access_token") || !usable_token(session, "refresh_token")) {
    throw CloudGatewayError("登录服务返回内容不完整");
  }
  const std::string text = json_text::dump_compact(session);
  with_session_scope([&] { store_text(text); });
}

std::optional<Json> load_session() {
  std::error_code error;
  if (!fs::is_directory(secure_dir(), error)) {
    // Nothing was ever stored: a read must not create folders (load_config asks this).
    return std::nullopt;
  }
  std::optional<std::string> text;
  // Only the read needs the lock; parsing works on the copied text.
  with_session_scope([&] { text = read_stored_text(); });
  if (!text) {
    return std::nullopt;
  }
  try {
    Json session = json_text::parse(*text);
    if (session.is_object()) {
      return session;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string session_user_id(const std::optional<Json>& session) {
  if (!session) {
    return {};
  }
  const Json* account = member(*session, "account");
  const Json* user = account == nullptr ? nullptr : member(*account, "user");
  return user == nullptr ? std::string() : text::trim(string_member(*user, "id"));
}

bool session_tokens_changed(const Json& session, const std::optional<std::string>& access_token,
                            const std::optional<std::string>& refresh_token) {
  const std::string stored_access = string_member(session, "access_token");
  const std::string stored_refresh = string_member(session, "refresh_token");
  // A session lacking either token never counts as changed, whatever the caller expected.
  if (stored_access.empty() || stored_refresh.empty()) {
    return false;
  }
  // An expected token that was not given is not compared. Stored "A1" against expected "A0" gives
  // true.
  return (access_token && *access_token != stored_access) ||
         (refresh_token && *refresh_token != stored_refresh);
}

std::optional<Json> merge_session_fields(const Json& updates,
                                         const std::vector<std::string>& removals,
                                         const std::optional<std::string>& expected_user_id) {
  std::optional<Json> result;
  // Load and save share this scope, so no other thread or process using it can write between them.
  with_session_scope([&] {
    const auto stored = load_session();
    if (!stored) {
      return;
    }
    const std::string stored_user = session_user_id(stored);
    // A snapshot without a user id names nobody, so it is merged like an unchecked update.
    const std::string expected = expected_user_id ? text::trim(*expected_user_id) : "";
    // Applies only when both ids are known: expected "7" against stored "8" returns the stored
    // session and writes nothing.
    if (!expected.empty() && !stored_user.empty() && stored_user != expected) {
      result = stored;
      return;
    }
    Json merged = *stored;
    if (updates.is_object()) {
      for (const auto& [key, value] : updates.items()) {
        // Replaces whole top-level values: a new account object takes the place of the old one and
        // is not merged into it.
        merged[key] = value;
      }
    }
    // Runs after the updates, so a key named in both ends up removed. Removing a required token
    // makes save_session throw and leaves the file as it was.
    for (const auto& key : removals) {
      merged.erase(key);
    }
    save_session(merged);
    result = std::move(merged);
  });
  return result;
}

std::optional<Json> replace_session_if_refresh_matches(const std::string& expected_refresh,
                                                       const Json& reply) {
  std::optional<Json> result;
  with_session_scope([&] {
    const auto stored = load_session();
    if (!stored) {
      return;
    }
    // Compared under the lock: if another refresh has already replaced the token, this reply is
    // stale and the caller gets the newer session.
    if (string_member(*stored, "refresh_token") != expected_refresh) {
      result = stored;
      return;
    }
    const std::string stored_user = session_user_id(stored);
    // A reply without a user id is refused too when the stored session has one, because "" differs
    // from it.
    if (!stored_user.empty() && session_user_id(reply) != stored_user) {
      return;
    }
    // Starts from the stored session so that members the reply does not carry are kept.
    Json merged = *stored;
    if (reply.is_object()) {
      for (const auto& [key, value] : reply.items()) {
        merged[key] = value;
      }
    }
    save_session(merged);
    result = std::move(merged);
  });
  return result;
}

bool delete_session_if_refresh_matches(const std::string& expected_refresh) {
  bool deleted = false;
  with_session_scope([&] {
    const auto stored = load_session();
    // The check and the removal share one scope, so a session saved by another refresh in the
    // meantime is not deleted.
    if (expected_refresh.empty() || !stored ||
        string_member(*stored, "refresh_token") != expected_refresh) {
      return;
    }
    delete_secret();
    deleted = true;
  });
  return deleted;
}

void delete_secret() {
  with_session_scope([] {
    std::error_code error;
    // Removes only the session file; the lock file stays. The error_code overload keeps a failed
    // removal from throwing.
    fs::remove(session_file_path(), error);
  });
}

std::string short_identity_hash(std::string_view value) {
  const std::string trimmed = text::trim(value);
  // A blank value gives "" instead of the hash of an empty text, so a missing id stays
  // recognizable.
  return trimmed.empty() ? std::string() : digest::sha256_hex(trimmed).substr(0, 16);
}

Json session_identity_diagnostic() {
  const auto session = load_session();
  if (!session) {
    return Json{{"authenticated", false}};
  }
  const std::string access_token = string_member(*session, "access_token");
  // Looks at the access token alone, whereas local_account_status also requires an account object.
  return Json{{"authenticated", !access_token.empty()},
              {"user_id_sha256", short_identity_hash(session_user_id(session))},
              {"session_key_sha256", short_identity_hash(access_token)}};
}

}  // namespace vosketra::account_session
