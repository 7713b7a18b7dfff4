/*
 * Serves the dashboard's POST routes under /api/settings: model keys, anchors, video preferences,
 * product watermarks and the product catalogue. Keys go straight to their own stores; the other
 * handlers give change_settings one callback that edits the configuration read from disk and
 * another that copies the touched sections into the live one. change_settings does this under the
 * settings lock and the file's lock, then queues the account upload. The remaining functions
 * connect account synchronisation, vocabulary changes and the monitor refresh to a configuration
 * they may read and replace.
 */
#include "roles/local_settings_api.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/config_write_lock.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/anchors.hpp"
#include "config/product_classifier.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "roles/account_monitor_refresh.hpp"
#include "roles/dashboard_status.hpp"
#include "roles/service.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/model_key.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::local_settings_api {
namespace {

namespace fs = std::filesystem;
using account_config_sync::RuntimeConfig;
using json_text::member_or_null;
using local_api::DashboardHandler;
using local_api::DashboardServer;

// Lets account synchronisation read and replace the server's live configuration. It shares
// ownership, so whoever keeps this object keeps the server alive too.
class ServerRuntimeConfig final : public RuntimeConfig {
 public:
  explicit ServerRuntimeConfig(std::shared_ptr<DashboardServer> server)
      : server_(std::move(server)) {}

  std::shared_ptr<const Json> current() const override { return server_->config(); }

  // Returns false, with the live configuration untouched, when the server now keeps its settings
  // in another file than the one `config` was meant for.
  bool replace_for_workspace(const fs::path& workspace_config, Json config) override {
    // Thrown from inside the amendment, so that nothing is published.
    struct OtherWorkspace {};
    const fs::path wanted = utils::resolve_path(workspace_config);
    try {
      // The path is derived from the same `live` object that is about to be replaced, not from a
      // copy read earlier that could belong to a previous workspace.
      server_->amend_config([&](Json& live) {
        if (utils::resolve_path(server_->config_persistence_path(live)) != wanted) {
          throw OtherWorkspace{};
        }
        live = std::move(config);
      });
      return true;
    } catch (const OtherWorkspace&) {
      return false;
    }
  }

 private:
  std::shared_ptr<DashboardServer> server_;
};

// Absent and null members both read as empty text, so the handlers need a single check for a
// missing value.
std::string body_text(const Json& body, std::string_view key) {
  const Json& value = member_or_null(body, key);
  return value.is_null() ? std::string() : json_text::as_text(value);
}

// Broken syntax and a top level that is not an object get the same message. The object check
// matters to the callbacks, which index the result by key; other read errors pass through
// unchanged.
Json read_persisted(const fs::path& path) {
  Json persisted;
  try {
    persisted = json_text::read_file(path);
  } catch (const json_text::JsonSyntaxError&) {
    throw ValueError("用户配置文件无效");
  }
  if (!persisted.is_object()) {
    throw ValueError("用户配置文件无效");
  }
  return persisted;
}

// The supervisor restarts the monitors with the new settings when it sees this file change.
void touch_restart_marker(const Json& config) {
  const fs::path marker = service::desktop_restart_path(config);
  fs::create_directories(marker.parent_path());
  if (!platform::touch_file(marker, platform::FileAccess::everyone_reads)) {
    throw platform::PlatformError("无法写入监控重启标记：" + marker.string(), errno);
  }
  // The time is set explicitly, so a marker that already existed also shows a new one.
  fs::last_write_time(marker, fs::file_time_type::clock::now());
}

// One settings change: under the settings lock the stored file is read, changed by `change`
// (which returns the answer, or throws with nothing written), written back, and the live
// configuration amended by `amend`. The upload is queued before the restart marker, so a
// marker failure loses no change. ConfigWriteLockError when the settings lock and the file's
// lock are not both taken within config_write_lock::default_wait() of the call.
Json change_settings(DashboardServer& server, const std::function<Json(Json& persisted)>& change,
                     const std::function<void(Json& live, const Json& persisted)>& amend,
                     bool restart_monitors) {
  // The wait for the file counts from this save's arrival and includes the time spent behind
  // other saves of this process, so each save queued behind an outside holder is refused one
  // wait after it arrived.
  using Clock = std::chrono::steady_clock;
  // One deadline covers both locks: with a wait of, say, 5 s and 2 s spent behind another save, 3
  // s remain for the file's lock.
  const Clock::time_point deadline = Clock::now() + config_write_lock::default_wait();
  std::unique_lock guard(account_config_sync::settings_lock(), std::defer_lock);
  if (!guard.try_lock_until(deadline)) {
    throw config_write_lock::ConfigWriteLockError(std::string(config_write_lock::kBusyText));
  }
  // The path is looked up only once the settings lock is held, since the live configuration may
  // have changed during the wait. The time left for the file's lock is floored at zero, as the
  // deadline may have passed by now, and rounded up so that a fraction of a millisecond is not
  // lost.
  const fs::path path = server.config_persistence_path(*server.config());
  // Other processes (the shell's migration, a starting backend role) rewrite the same file.
  const config_write_lock::ConfigWriteLock writing(
      path, std::chrono::ceil<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero())));
  // Reading must come after both locks. A copy read earlier could miss what another process wrote
  // meanwhile, and writing it back would undo that change.
  Json persisted = read_persisted(path);
  Json answer = change(persisted);
  utils::write_json(path, persisted);
  // The live configuration is amended, not replaced by the file's content, so whatever differs
  // between the two outside this change stays as it is.
  const auto live = server.amend_config([&](Json& config) { amend(config, persisted); });
  // Cleared only after the live configuration has changed; in the opposite order a request in
  // between could cache an answer built from the old settings.
  local_api::clear_cache();
  queue_settings_upload(server, path);
  if (restart_monitors && service::desktop_mode()) {
    touch_restart_marker(*live);
  }
  return answer;
}

// Creates the section when it is missing, but refuses one of another type instead of overwriting
// it, so that setting a member afterwards works on an object.
void require_setup_section(Json& config) {
  if (!config.contains("commercial")) {
    config["commercial"] = Json::object();
  }
  if (!config["commercial"].is_object()) {
    throw ValueError("商业配置无效");
  }
}

void store_anchor_records(Json& config, const Json& records) {
  anchors::sync_legacy_anchor(config, records);
  require_setup_section(config);
  config["commercial"]["setup_completed"] = true;
}

// Expects store_anchor_records to have run on `persisted` first: indexing a const Json with a key
// it does not have is undefined.
void amend_anchors(Json& live, const Json& persisted) {
  live["anchors"] = persisted["anchors"];
  live["anchor"] = persisted["anchor"];
  json_text::object_member(live, "commercial")["setup_completed"] = true;
}

// A key in an anchor's wanted products must name a product of the catalogue.
void require_known_products(const Json& records, const Json& config) {
  // The unknown keys of one anchor are collected into a single message, and the first anchor that
  // has such keys ends the check. If an anchor wants a, x and y and the catalogue knows only a,
  // the message ends in "x、y".
  const Json catalog = product_classifier::product_catalog(config);
  for (const Json& record : records) {
    std::string unknown;
    for (const Json& key : member_or_null(record, "desired_products")) {
      if (!catalog.contains(key.get<std::string>())) {
        unknown += (unknown.empty() ? "" : "、") + key.get<std::string>();
      }
    }
    if (!unknown.empty()) {
      throw ValueError(json_text::as_text(record["name"]) + "包含未知产品：" + unknown);
    }
  }
}

Json save_anchor_list(DashboardHandler& handler, const Json& records, Json answer) {
  return change_settings(
      handler.server(),
      [&](Json& persisted) {
        // Checked against the file just read under the locks, so a product deleted by an earlier
        // save is already unknown here. It has to precede the store, as a refusal must leave the
        // file unwritten.
        require_known_products(records, persisted);
        store_anchor_records(persisted, records);
        return answer;
      },
      // No restart of every monitor: the supervisor compares each room with what its monitor was
      // started with and restarts only the rooms added, removed or changed, so a save never cuts
      // the lives of the rooms it left as they were.
      amend_anchors, false);
}

// A section missing from the file is erased from the live configuration as well; otherwise a
// removed setting would stay in effect until the configuration is loaded again.
void replace_section(Json& live, const Json& persisted, const char* key) {
  if (persisted.contains(key)) {
    live[key] = persisted[key];
  } else {
    live.erase(key);
  }
}

// The stores keep the key; the request's copies are wiped once it has been handed over.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// The server must be owned by a shared_ptr, since shared_from_this throws std::bad_weak_ptr
// otherwise.
std::shared_ptr<RuntimeConfig> server_runtime_config(DashboardServer& server) {
  return std::make_shared<ServerRuntimeConfig>(server.shared_from_this());
}

void queue_settings_upload(DashboardServer& server, const fs::path& persistence_path) {
  account_config_sync::queue_account_config_upload(persistence_path, server_runtime_config(server));
}

void install_settings_sync_hooks(DashboardServer& server) {
  // The hook is held outside the server and may outlive it. A weak pointer avoids keeping the
  // server alive through the hook, which does nothing once the server is gone.
  const std::weak_ptr<DashboardServer> weak = server.shared_from_this();
  vocabulary::set_settings_upload_hook([weak](const fs::path& config_path, const Json&) {
    if (const auto alive = weak.lock()) {
      queue_settings_upload(*alive, config_path);
    }
  });
  dashboard_status::set_config_sync_status(account_config_sync::account_config_sync_status);
  // This hook works on the caller's configuration, not on the server's. Synchronising may replace
  // what `runtime` holds, so the outcome is copied back into `config` before the report is
  // returned.
  account_monitor_refresh::set_settings_sync([](const fs::path& config_path, Json& config) {
    account_config_sync::LiveConfig runtime(config, config_path);
    const auto result = account_config_sync::synchronize_account_config(config_path, runtime);
    config = *runtime.current();
    return result.to_json();
  });
}

Json save_credentials(DashboardHandler& handler) {
  // Refused before the body is read, so in cloud mode a key sent by mistake is not even parsed
  // here.
  if (account_session::cloud_mode_enabled(*handler.server().config())) {
    throw ValueError("正式客户端由Ostrak云端管理模型密钥，无需用户填写");
  }
  Json body = handler.read_json_body();
  // Trimmed and lowered, so " DeepSeek " selects the same store as "deepseek".
  const std::string provider = text::to_lower_ascii(text::trim(body_text(body, "provider")));
  std::string key = text::trim(body_text(body, "api_key"));
  // The parsed body still holds its own copy of the key after the trimmed one was made. get_ref
  // needs a string member, hence the type test before it.
  if (body.contains("api_key") && body["api_key"].is_string()) {
    wipe(body["api_key"].get_ref<std::string&>());
  }
  std::string message;
  try {
    if (provider == "volcengine") {
      cloud_asr::store_api_key(std::move(key));
      message = "云端字幕密钥已安全保存";
    } else if (provider == "deepseek") {
      model_key::store_api_key(key);
      message = "内容分析密钥已安全保存";
    } else {
      wipe(key);
      throw ValueError("不支持的密钥类型");
    }
  } catch (const cloud_asr::CloudASRError& refusal) {
    // The stores' own error types are turned into ValueError, the type the other refusals here
    // use, with their text kept.
    wipe(key);
    throw ValueError(refusal.what());
  } catch (const analyzer::AnalyzerError& refusal) {
    wipe(key);
    throw ValueError(refusal.what());
  }
  // For volcengine the string was moved from and is in a valid but unspecified state, on which
  // wiping is still allowed; for deepseek it still holds the key.
  wipe(key);
  local_api::clear_cache();
  return Json{{"message", message}};
}

Json save_anchors(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  // Validation needs only the request, so it runs before any lock is taken. Whether the wanted
  // products exist depends on the stored catalogue and is checked later, under the locks.
  const Json records = anchors::validate_anchors(member_or_null(body, "anchors"));
  const std::string message =
      "已保存" + std::to_string(records.size()) + "位主播，监控任务正在更新";
  return save_anchor_list(handler, records, Json{{"message", message}, {"anchors", records}});
}

Json save_anchor(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const std::string name = text::trim(body_text(body, "name"));
  const std::string room_id = text::trim(body_text(body, "room_id"));
  if (name.empty()) {
    throw ValueError("主播名称不能为空");
  }
  if (room_id.empty() || !text::is_ascii_digits(room_id)) {
    throw ValueError("直播间ID必须是数字");
  }
  // The single anchor becomes a list of one, enabled and without wanted products, and takes the
  // same path as the full list. It therefore replaces the stored list and is not added to it.
  const Json records =
      anchors::validate_anchors(Json::array({Json{{"name", name},
                                                  {"room_id", room_id},
                                                  {"enabled", true},
                                                  {"desired_products", Json::array()}}}));
  save_anchor_list(handler, records, Json::object());
  // The answer given to save_anchor_list is empty because the anchor is read here from the live
  // configuration, which holds the saved record only after that call.
  return Json{{"message", "主播设置已保存，监控正在更新"},
              {"anchor", member_or_null(*handler.server().config(), "anchor")}};
}

Json save_video_preferences(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  return change_settings(
      handler.server(),
      [&](Json& persisted) {
        // Edits `persisted` in place and returns the view for the page, so the answer describes
        // what is about to be written.
        const Json view = video_preferences::apply_video_preferences(
            persisted, member_or_null(body, "mode"), member_or_null(body, "subtitle_font"),
            member_or_null(body, "subtitle_font_size"), video_preferences::FontCheck::installed);
        return Json{{"message", "成片模式和字幕样式已保存"}, {"video_preferences", view}};
      },
      [](Json& live, const Json& persisted) {
        // The sections copied here have to cover whatever the edit above changes in the file, or
        // the running server would go on with old values.
        replace_section(live, persisted, "generation");
        replace_section(live, persisted, "rendering");
      },
      false);
}

Json save_product_watermarks(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  // A body without `watermarks` counts as an empty set of changes, while a member of another type
  // is refused below.
  const Json watermarks = json_text::member_or(body, "watermarks", Json::object());
  if (!watermarks.is_object()) {
    throw ValueError("产品水印设置格式无效");
  }
  return change_settings(
      handler.server(),
      [&](Json& persisted) {
        const auto labels = product_classifier::update_product_watermarks(persisted, watermarks);
        return Json{{"message", "产品水印已保存，后续成片将自动使用"},
                    {"watermarks", product_classifier::watermarks_json(labels)}};
      },
      [](Json& live, const Json& persisted) { replace_section(live, persisted, "products"); },
      false);
}

Json update_product_catalog_settings(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const std::string action = text::to_lower_ascii(text::trim(body_text(body, "action")));
  // Settled before the locks are taken, which also lets the last branch below treat whatever is
  // neither add nor rename as a delete.
  if (action != "add" && action != "rename" && action != "delete") {
    throw ValueError("不支持的产品目录操作");
  }
  const Json name = member_or_null(body, "name");
  const std::string key = text::trim(body_text(body, "key"));
  return change_settings(
      handler.server(),
      [&](Json& persisted) {
        product_classifier::CatalogChange change;
        std::string message;
        if (action == "add") {
          change = product_classifier::add_custom_catalog_product(persisted, name);
          message = "已新增自定义产品：" + change.name;
        } else if (action == "rename") {
          change = product_classifier::rename_custom_catalog_product(persisted, key, name);
          message = "自定义产品名称已更新：" + change.name;
        } else {
          change = product_classifier::delete_custom_catalog_product(persisted, key);
          // A deleted product is also taken out of each anchor's wishes: wishes of a and b become
          // just a when b is deleted. Left in place, the key would make require_known_products
          // refuse the next save of that anchor.
          Json records = anchors::configured_anchors(persisted);
          // Without configured anchors there is nothing to strip, and the anchor settings in the
          // file are left as they are.
          if (!records.empty()) {
            for (Json& record : records) {
              Json kept = Json::array();
              for (const Json& wanted : record["desired_products"]) {
                if (wanted != change.key) {
                  kept.push_back(wanted);
                }
              }
              record["desired_products"] = std::move(kept);
            }
            anchors::sync_legacy_anchor(persisted, records);
          }
          message = "已删除产品：" + change.name;
        }
        return Json{{"message", message}, {"action", action}, {"product", change.to_json()}};
      },
      [&](Json& live, const Json& persisted) {
        replace_section(live, persisted, "products");
        // Only a delete touches the anchors in the file, so only then are they copied to the live
        // configuration. Unlike the other saves, a catalogue change also asks for the monitors'
        // restart.
        if (action == "delete") {
          replace_section(live, persisted, "anchors");
          replace_section(live, persisted, "anchor");
        }
      },
      true);
}

// Routes are matched to handlers here; each one changes settings, so each is registered with
// CacheEffect::empties, and a new settings route needs the same.
void add_routes(local_api::RouteTable& routes) {
  using local_api::CacheEffect;
  routes.add_post("/api/settings/credentials", save_credentials, CacheEffect::empties);
  routes.add_post("/api/settings/anchors", save_anchors, CacheEffect::empties);
  routes.add_post("/api/settings/anchor", save_anchor, CacheEffect::empties);
  routes.add_post("/api/settings/video-preferences", save_video_preferences, CacheEffect::empties);
  routes.add_post("/api/settings/product-watermarks", save_product_watermarks,
                  CacheEffect::empties);
  routes.add_post("/api/settings/products", update_product_catalog_settings, CacheEffect::empties);
}

}  // namespace vosketra::local_settings_api
