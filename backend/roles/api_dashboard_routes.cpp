// The local API's dashboard routes: health, update status, the status snapshot, media,
// monitoring control, the two folders, task retry, the session's product, intake and report,
// vocabulary learning and the diagnostics export. Registered once by default_routes();
// handlers run on the request threads.
#include <filesystem>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/account_session.hpp"
#include "config/session_layout.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "review/publisher.hpp"
#include "review/session_report.hpp"
#include "roles/api_client_input.hpp"
#include "roles/dashboard_status.hpp"
#include "roles/intake_regeneration.hpp"
#include "roles/local_api.hpp"
#include "roles/local_settings_api.hpp"
#include "roles/media_stream.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::local_api {
namespace {

namespace fs = std::filesystem;

// The handlers word the same kind of path refusal differently. Each text also serves for the later
// refusals of its route, such as a missing session file or a write refused while the work runs.
constexpr std::string_view kInvalidSessionMessage = "直播会话目录无效";
constexpr std::string_view kInvalidProductSessionMessage = "会话目录无效";
constexpr std::string_view kInvalidIntakeSessionMessage = "录播会话目录无效";
constexpr std::string_view kInvalidSegmentMessage = "录播分段无效";

void serve_status(DashboardHandler& handler) {
  handler.send_json(dashboard_status::dashboard_status(*handler.server().config()));
  // Told only after send_json has returned, so a snapshot that fails while being built is not
  // reported as answered.
  handler.server().status_answered();
}

Json serve_session_report(DashboardHandler& handler) {
  const auto config = handler.server().config();
  // The session comes from the query string because this is a GET route; wrapping it in Json lets
  // it pass through the same check as a body member.
  const fs::path session =
      client_session_folder(Json(handler.query_value("session")), *config, kInvalidSessionMessage);
  std::error_code error;
  // A folder without its session file is refused before any report work starts. A failed lookup
  // counts as missing too.
  if (!fs::is_regular_file(session / session_layout::kSessionFileName, error)) {
    throw ValueError(std::string(kInvalidSessionMessage));
  }
  // What the report shows is read from the folders held from the recordings root.
  return within_recordings(
      *config, kInvalidSessionMessage,
      [&] {
        Json record;
        try {
          record = utils::read_json(session / session_layout::kSessionFileName,
                                    platform::kRecordReadLimit);
        } catch (const std::exception& failure) {
          // Any read failure becomes a ValueError that keeps its text. within_recordings lets it
          // pass unchanged unless a write was refused as well.
          throw ValueError(failure.what());
        }
        // A record that parses but is no object does not stop the report: the id stays empty and
        // the builder is called without a record.
        const std::string session_id = record.is_object() ? body_text(record, "session_id") : "";
        const Json report = record.is_object()
                                ? session_report::build_session_report(session, *config, record)
                                : session_report::build_session_report(session, *config);
        // An absent, null or empty session_id falls back to the folder name, so a session at
        // ".../live_01" is reported as "live_01".
        return Json{{"session", session.string()},
                    {"session_id", session_id.empty() ? session.filename().string() : session_id},
                    {"report", report}};
      },
      WritesOutside::allowed);
}

Json serve_open_outputs(DashboardHandler& handler) {
  open_system_path(utils::get_project_paths(*handler.server().config()).outputs);
  return Json{{"message", "已打开成品目录"}};
}

Json serve_open_imports(DashboardHandler& handler) {
  const fs::path imports = utils::get_project_paths(*handler.server().config()).imports;
  // Created first so that there is a folder to open in a new workspace; an existing one is left as
  // it is.
  fs::create_directories(imports);
  open_system_path(imports);
  return Json{{"message", "已打开待处理录播目录；放入完整视频后会自动开始字幕和切片"}};
}

Json serve_session_product(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const fs::path session =
      client_session_folder(body_value(body, "session"), *config, kInvalidProductSessionMessage);
  return within_recordings(*config, kInvalidProductSessionMessage, [&] {
    // The key is passed as text, so an absent one arrives as an empty string, while product_name
    // is passed as it stands and may arrive as null.
    const Json product = product_classifier::set_manual_product_override(
        session, Json(body_text(body, "product_key")), *config, body_value(body, "product_name"));
    // The metadata is confirmed with the product the override returned, not with what the client
    // sent, so the order of these two calls matters.
    const Json metadata =
        publisher::confirm_session_product_metadata(session, product, *config).to_json();
    return Json{{"message", "已确认整场产品：" + body_text(product, "name") +
                                "；抽样与产品信息已保存，正式成片请在成片验收中逐条确认"},
                {"product", product},
                {"metadata", metadata}};
  });
}

// The run outlives the request: it announces itself like a request until it ends, so that
// neither a restart nor an installer stop cuts FFmpeg off halfway, and the snapshot shows the
// new samples as soon as they are there.
intake_regeneration::RegenerationStart start_intake_regeneration(DashboardHandler& handler,
                                                                 const fs::path& recordings,
                                                                 const Json& session_value) {
  // The marker made below has to go on each way out: through the callback when a new run ends, at
  // once when the request joined a run already going, and in the catch when starting fails. A
  // marker left behind would keep announcing work that is over.
  const auto config = handler.server().config();
  // Made before the run starts, so that the run does not work for a moment without being
  // announced.
  const fs::path marker = update_protocol::begin_api_mutation(
      utils::get_project_paths(*config).runtime, platform::current_process_id(),
      handler.server().boot_nonce());
  const logging::Logger logger = handler.server().logger();
  // Shared ownership held by the callback keeps the server alive while the run lasts. If no
  // shared_ptr owns the server, lock() gives null and nothing is held.
  std::shared_ptr<DashboardServer> keep_alive = handler.server().weak_from_this().lock();
  // Captures copies, not references, because it can run after this function has returned. A
  // failure to remove the marker is logged rather than thrown: thrown from the catch below, it
  // would replace the exception being passed on.
  auto finish = [marker, logger] {
    try {
      update_protocol::finish_api_mutation(marker);
    } catch (const std::exception& failure) {
      logger->error("清理本地操作状态失败：{}", failure.what());
    }
  };
  try {
    auto started = intake_regeneration::start_regeneration(recordings, session_value, config,
                                                           logger, [keep_alive, finish] {
                                                             // The cache is emptied before the marker goes, so
                                                             // the run is not announced as over while older
                                                             // answers are still kept.
                                                             clear_cache();
                                                             finish();
                                                           });
    // A joined request started no run of its own, so its marker has nothing left to announce.
    if (started.joined) {
      finish();
    }
    return started;
  } catch (...) {
    finish();
    throw;
  }
}

Json serve_intake_review(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const fs::path recordings = recordings_root(*config);
  // From here on the resolved path, turned back into text, stands in for the client's value, so
  // both branches name the session in the same form.
  const Json session_value =
      client_recordings_path(body_value(body, "session"), *config, kInvalidIntakeSessionMessage)
          .string();
  // " Retry " is therefore read as "retry". Any other word, an empty one included, goes to
  // decide_intake_review, which gets it trimmed and in lower case.
  const std::string decision = text::to_lower(text::trim(body_text(body, "decision")));
  std::string message;
  Json state;
  if (decision == "retry") {
    // Returns while the samples are still being made, which is why both messages speak of work in
    // progress.
    const auto started = start_intake_regeneration(handler, recordings, session_value);
    state = started.state;
    message = started.joined ? "头中尾确认样片正在重新生成，请稍候"
                             : "正在重新生成头中尾确认样片，完成后会自动显示";
  } else {
    state = within_recordings(*config, kInvalidIntakeSessionMessage, [&] {
      // The decision is handed over as a callback, so the regeneration module controls whether and
      // when it runs for this session.
      return intake_regeneration::decide_unless_regenerating(recordings, session_value, [&] {
        return intake_review::decide_intake_review(
            recordings, session_value, decision, *config, body_text(body, "product_key"),
            body_text(body, "product_name"), body_text(body, "processing_mode"));
      });
    });
    // The message follows the state that came back, not the decision that was sent. Only
    // "accepted" names a product; any other status is told as processing stopped.
    if (body_text(state, "status") == "accepted") {
      const Json confirmed = body_value(state, "confirmed_product");
      // The name in the confirmed product wins, even when it is empty; the client's own
      // product_name is used only when the state holds no confirmed product object.
      const std::string name =
          confirmed.is_object() ? body_text(confirmed, "name") : body_text(body, "product_name");
      message = "已确认本场直播与产品：" + name + "；字幕识别将在20秒内开始";
    } else {
      message = "已停止本场直播的后续字幕与成片处理";
    }
  }
  return Json{{"message", message}, {"recording_review", state}};
}

Json serve_intake_delete(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const auto paths = utils::get_project_paths(*config);
  // The path is checked before the task store is opened, so a refused path never gets as far as
  // the database.
  const Json session_value =
      client_recordings_path(body_value(body, "session"), *config, kInvalidIntakeSessionMessage)
          .string();
  task_store::TaskStore store(task_queue::task_database_path(*config, paths));
  const std::string operation = text::trim(body_text(body, "operation_id"));
  return within_recordings(*config, kInvalidIntakeSessionMessage, [&] {
    // An absent, null or blank operation_id becomes nullopt, so the callee can tell a request
    // without an id from one that carries an id.
    const fs::path deleted = intake_review::delete_rejected_session(
        paths.recordings, session_value, store,
        operation.empty() ? std::nullopt : std::optional<std::string>(operation));
    return Json{{"message", "已删除用户确认不要的本场录播视频"},
                {"deleted_session", deleted.string()}};
  });
}

Json serve_task_retry(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const auto paths = utils::get_project_paths(*config);
  const fs::path source =
      client_recordings_path(body_value(body, "source"), *config, kInvalidSegmentMessage);
  std::error_code error;
  // The containment check also accepts the root itself and paths that do not exist yet, so this
  // test is what limits a retry to an existing file.
  if (!fs::is_regular_file(source, error)) {
    throw ValueError(std::string(kInvalidSegmentMessage));
  }
  // The store lives for this statement only. It is given the resolved path, so different spellings
  // of one file ask with the same path.
  task_store::TaskStore(task_queue::task_database_path(*config, paths)).request_retry(source);
  return Json{{"message", "任务已进入重试队列"}};
}

// For wrong "A" and correct "B" this gives "A → B"; a missing member leaves its side empty.
std::string rule_text(const Json& rule) {
  return body_text(rule, "wrong") + " → " + body_text(rule, "correct");
}

Json serve_vocabulary_learn(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const Json replacement = vocabulary::learn_replacement(
      body_text(body, "wrong"), body_text(body, "correct"), *handler.server().config());
  // The text is built from the rule the vocabulary module returned, so the user reads that rule
  // and not the raw input.
  return Json{{"message", "已学会：" + rule_text(replacement)}, {"replacement", replacement}};
}

Json serve_vocabulary_action(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  // Only the action is trimmed, and its case matters: " approve " is accepted, "Approve" is
  // refused. The two words go on as sent.
  const std::string action = text::trim(body_text(body, "action"));
  const std::string wrong = body_text(body, "wrong");
  const std::string correct = body_text(body, "correct");
  Json result;
  std::string prefix;
  if (action == "approve") {
    result = vocabulary::approve_learning_item(wrong, correct, *config);
    prefix = "已正式学习：";
  } else if (action == "dismiss") {
    result = vocabulary::dismiss_learning_item(wrong, correct, *config);
    prefix = "已忽略：";
  } else if (action == "forget") {
    result = vocabulary::forget_learning_item(wrong, correct, *config);
    prefix = "已撤销学习：";
  } else {
    // Thrown before the upload step, so past this point result and prefix have been set by one of
    // the three branches.
    throw ValueError("不支持的字幕学习操作");
  }
  // Saving a rule (approve) queues the upload through the vocabulary module's hook; the other
  // actions change the files without it.
  if (action != "approve") {
    // Reached only when the change itself did not throw, so a failed dismiss or forget queues
    // nothing.
    local_settings_api::queue_settings_upload(handler.server(),
                                              handler.server().config_persistence_path(*config));
  }
  return Json{{"message", prefix + rule_text(result)}, {"result", result}};
}

Json serve_diagnostics_export(DashboardHandler& handler) {
  // Held as a copy, so the test and the call below use the same builder even if the registered one
  // changes in between.
  const SupportBundleBuilder builder = support_bundle_builder();
  if (!builder) {
    // An empty builder means this process has no export to offer. The separate exception type
    // keeps that apart from the ValueError used for bad input.
    throw RouteUnavailableError("不支持的操作");
  }
  const fs::path bundle = builder(*handler.server().config());
  return Json{{"message", "诊断包已生成"}, {"path", bundle.string()}};
}

void serve_health(DashboardHandler& handler) {
  Json body = local_api_health(*handler.server().config());
  // The same nonce goes into the regeneration marker, so a marker can be matched with the server
  // that answers here.
  body["boot_nonce"] = handler.server().boot_nonce();
  handler.send_json(body);
}

void serve_update_status(DashboardHandler& handler) {
  try {
    handler.send_json(local_update_status(*handler.server().config()));
  } catch (const std::exception&) {
    // A failed look is answered with 503 and an "unknown" activity, so the caller does not mistake
    // it for an idle program.
    handler.send_json(Json{{"status", "error"}, {"activity", "unknown"}}, 503);
  }
}

void serve_media(DashboardHandler& handler) {
  const auto config = handler.server().config();
  const auto paths = utils::get_project_paths(*config);
  try {
    // Media may lie in the recordings or the outputs folder, so both are given as roots instead of
    // using client_recordings_path, which knows only the first. The file is opened before anything
    // is sent, so a refused path can still be answered with 400.
    const media_stream::MediaFile file = media_stream::open_media_file(
        handler.query_value("path"), {paths.recordings, paths.outputs});
    media_stream::send_media_file(handler.exchange(), file);
  } catch (const ValueError& refusal) {
    handler.send_error(400, refusal.what());
  }
}

// What the seller reads after a start: started, or still starting on a busy machine, and which
// rooms cannot be monitored and why.
std::string start_message(const Json& status) {
  // "autostart" wins whenever the key is present, even when false; "loaded" is read only in its
  // absence. With autostart false and loaded true, the message does not mention login.
  const auto autostart =
      status.contains("autostart") ? status.find("autostart") : status.find("loaded");
  // With neither key present, find() gives end(), which has to be ruled out before the value is
  // read. A value that is no boolean counts as no.
  const bool at_login =
      autostart != status.end() && autostart->is_boolean() && autostart->get<bool>();
  std::string message;
  // While the monitor is still starting, the note about running at login is left out.
  if (status.value("starting", false)) {
    message = "监控正在启动，电脑较忙时需要多一些时间，直播间就绪后会在监控页显示";
  } else {
    message = at_login ? "监控已启动，并将在登录后自动运行" : "监控已启动";
  }
  const auto unavailable = status.find("unavailable_rooms");
  if (unavailable != status.end() && unavailable->is_array()) {
    // Rooms are appended to whichever sentence was chosen above. Anchor "A", room "7" and reason
    // "R" add "；A（7）无法监控：R"; the kind "unknown" says instead that the state could not be
    // confirmed.
    for (const auto& room : *unavailable) {
      const bool unknown = room.value("kind", "") == "unknown";
      message += "；" + room.value("anchor_name", "") + "（" + room.value("room_id", "") +
                 (unknown ? "）的状态无法确认：" : "）无法监控：") + room.value("reason", "");
    }
  }
  return message;
}

// Monitoring runs for a signed-in account only; the refusal comes before any handshake file
// is touched.
Json serve_service_start(DashboardHandler& handler) {
  const auto config = handler.server().config();
  const Json account = account_session::local_account_status(*config);
  // Both defaults are false, and they work in opposite directions: a status without "required"
  // lets the start go ahead, while a required account without "authenticated" is refused.
  if (account.value("required", false) && !account.value("authenticated", false)) {
    throw service::ServiceError("请先登录Vosketra账号");
  }
  const Json status = service::start_monitor(*config);
  return Json{{"message", start_message(status)}, {"service", status}};
}

Json serve_service_stop(DashboardHandler& handler) {
  const Json status = service::stop_service(*handler.server().config());
  std::string message = "监控已安全停止";
  // The notice is optional and taken only when it is text: a notice "N" ends the message with
  // "；N", and any other type is ignored.
  if (const auto notice = status.find("notice"); notice != status.end() && notice->is_string()) {
    message += "；" + notice->get<std::string>();
  }
  return Json{{"message", message}, {"service", status}};
}

}  // namespace

// Access and cache rules are declared here, not tested inside the handlers, so a new route needs
// its choice made in this table. Handlers given to add_get send their own answer, while those
// given to add_get_json and add_post return the Json to be sent.
void add_dashboard_routes(RouteTable& routes) {
  routes.add_get("/", Token::not_required, serve_health);
  routes.add_get("/health", Token::not_required, serve_health);
  routes.add_get("/api/update-status", Token::not_required, serve_update_status);
  routes.add_get("/api/status", Token::required, serve_status);
  routes.add_get_json("/api/session/report", serve_session_report);
  // Besides the token, this route accepts a media credential.
  routes.add_get("/api/media", Token::or_media_credential, serve_media);

  routes.add_post("/api/service/start", serve_service_start);
  routes.add_post("/api/service/stop", serve_service_stop);
  routes.add_post("/api/open-outputs", serve_open_outputs);
  routes.add_post("/api/open-imports", serve_open_imports);
  routes.add_post("/api/session/product", serve_session_product, CacheEffect::empties);
  // The flag belongs to the request, but a "retry" goes on after its answer. That is why the run's
  // own callback empties the cache again when the samples are there.
  routes.add_post("/api/session/intake-review", serve_intake_review, CacheEffect::empties);
  routes.add_post("/api/session/intake-delete", serve_intake_delete, CacheEffect::empties);
  routes.add_post("/api/task/retry", serve_task_retry);
  routes.add_post("/api/vocabulary/learn", serve_vocabulary_learn, CacheEffect::empties);
  routes.add_post("/api/vocabulary/action", serve_vocabulary_action, CacheEffect::empties);
  routes.add_post("/api/diagnostics/export", serve_diagnostics_export);
}

}  // namespace vosketra::local_api
