/*
 * Turns the service status, disk report, task rows, session list and record files on disk into one
 * short list of alerts. scan_records reads the files and reduces them to a plain JSON scan;
 * collect_alerts hands that scan and the other inputs to a series of adders, which append through
 * add_alert, and ordered_alerts then ranks and cuts the result. Because add_alert keeps the first
 * alert of most keys, and the loops that report one item stop at the first match, tasks and
 * sessions must arrive newest first. Each alert's event_id is a hash of its occurrence text, so
 * the same event keeps its id from one collection to the next.
 */
#include "roles/alerts.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <optional>

#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/room_state.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/automation_settings.hpp"
#include "config/session_layout.hpp"
#include "config/session_tree.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "review/clip_names.hpp"
#include "roles/local_logs.hpp"
#include "roles/local_progress.hpp"
#include "roles/service.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::alerts {
namespace {

namespace fs = std::filesystem;
using session_tree::StampedFile;

constexpr std::size_t kReasonCharacters = 180;

// Reads a member without ever failing on its type: a non-object, a missing member and null all
// give "", and other non-strings give their JSON text, so a number 3 reads as "3" and true as
// "true". The other helpers rely on this to compare and join values unchecked.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return "";
  }
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return "";
  }
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// A value as it reads inside an occurrence text.
std::string occurrence_part(const Json& object, std::string_view key) {
  return text_of(object, key);
}

// Blankness is judged on the trimmed text, but a kept value is returned untrimmed.
std::string blank_or(const std::string& value, const std::string& fallback) {
  return text::trim(value).empty() ? fallback : value;
}

// Sort key of ordered_alerts, where a lower rank comes first; a missing or unknown level ranks
// last, behind info.
int level_rank(const Json& alert) {
  const std::string level = text_of(alert, "level");
  // An error (one room that cannot be monitored) is no less urgent than a warning, and must
  // not be cut off behind the day's rendered clips.
  if (level == "critical") {
    return 0;
  }
  if (level == "error") {
    return 1;
  }
  if (level == "warning") {
    return 2;
  }
  if (level == "info") {
    return 3;
  }
  return 4;
}

// The cast is needed because the file clock may count in finer units than the system clock.
std::chrono::system_clock::time_point system_time(fs::file_time_type modified) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(modified));
}

// The bound is inclusive, and a file time ahead of the clock gives a negative age, which counts as
// recent.
bool within(fs::file_time_type modified, const platform::Clock& clock) {
  return clock.now() - system_time(modified) <= kRecentWindow;
}

// An ISO-8601 time; "Z" is UTC and a time without offset is UTC as well.
std::optional<time_text::TimePoint> parse_utc_default(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const std::string trimmed = text::trim(value.get<std::string>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The offset is appended first so that a bare time is read as UTC: "2024-05-01T10:00:00" is
  // tried as "2024-05-01T10:00:00+00:00". A text that already ends in "Z" or an offset is left to
  // the second attempt, which parses it as written.
  if (auto naive = time_text::parse_iso(trimmed + "+00:00")) {
    return naive;
  }
  return time_text::parse_iso(trimmed);
}

// One readable final record of the scan, with the time it is sorted by. An empty `label` makes the
// alert fall back to the output's file name.
struct FinalRecord {
  fs::path path;
  Json record;
  std::string label;
  time_text::TimePoint event_time;
};

// Reverses scanned_file: the scan holds the raw tick count of the file clock, which must be
// rebuilt with the same duration type to mean the same time.
fs::file_time_type file_time(const Json& scanned) {
  return fs::file_time_type(
      fs::file_time_type::duration(scanned.value("modified", std::int64_t{0})));
}

// The event time of a final record: the first stored time that parses, else its file time.
time_text::TimePoint event_time(const Json& record, fs::file_time_type modified) {
  // The order is the preference: completion in UTC first, then the fallback time, the other
  // completion time and the start. A value that is present but does not parse moves on to the next
  // key.
  for (const char* key :
       {"completed_at_utc", "encoder_fallback_at_utc", "completed_at", "started_at_utc"}) {
    if (record.contains(key)) {
      if (const auto when = parse_utc_default(record[key])) {
        return *when;
      }
    }
  }
  return std::chrono::time_point_cast<time_text::TimePoint::duration>(system_time(modified));
}

// The scanned final records still within the window and readable, newest event first.
std::vector<FinalRecord> recent_final_records(const Json& scan, const platform::Clock& clock) {
  std::vector<FinalRecord> records;
  for (const Json& scanned : scan.value("finals", Json::array())) {
    const fs::file_time_type modified = file_time(scanned);
    // Reads through a const object, so the member must exist. scan_records sets it for each entry,
    // with null for an unreadable file, and the object check below drops those.
    const Json& record = scanned["record"];
    // The window applies to the file's modification time, not to the event time: an old render
    // whose record was rewritten today is still listed, though sorted by its stored time.
    if (!within(modified, clock) || !record.is_object()) {
      continue;
    }
    records.push_back({fs::path(scanned.value("path", "")), record, scanned.value("label", ""),
                       event_time(record, modified)});
  }
  // Records with equal event times keep the order of the scan.
  std::stable_sort(records.begin(), records.end(), [](const FinalRecord& a, const FinalRecord& b) {
    return a.event_time > b.event_time;
  });
  return records;
}

// The live's start, the segment and the clip of a final record, as the seller knows them.
std::string final_label(const fs::path& record, clip_names::SessionRecords& session_records) {
  // Climbs four levels from the record file to its session folder: for S/a/b/c/x.json the steps
  // are S/a/b/c, S/a/b, S/a and S. A change in the depth of the folder layout must be matched
  // here.
  const fs::path session = record.parent_path().parent_path().parent_path().parent_path();
  return clip_names::clip_label(clip_names::clip_place(record, session_records.of(session)));
}

// The part shared by each scan entry: its path, and its modification time as an integer that
// file_time turns back into a time.
Json scanned_file(const StampedFile& file) {
  return Json{{"path", file.path.string()},
              {"modified", static_cast<std::int64_t>(file.modified.time_since_epoch().count())}};
}

// Makes two passes over records sorted newest first. The first looks for one encoder fallback, the
// second announces finished clips, of which there may be many.
void add_final_record_alerts(Json& alerts, const std::vector<FinalRecord>& records) {
  const auto completed = [](const Json& record) {
    return text_of(record, "status") == "completed";
  };
  // Only the newest completed record that names an encoder is judged, and the loop ends there
  // whether or not it fell back. One later render without a fallback therefore clears the warning
  // of an earlier one.
  for (const auto& item : records) {
    const Json& record = item.record;
    if (!completed(record) || text::trim(text_of(record, "encoder")).empty()) {
      continue;
    }
    const std::string from = text_of(record, "encoder_fallback_from");
    if (!text::trim(from).empty()) {
      const std::string to =
          blank_or(text_of(record, "encoder_fallback_to"), text_of(record, "encoder"));
      const std::string reason =
          blank_or(text_of(record, "encoder_fallback_reason"), "process_failed");
      // Tries the stored event id, then the fallback time, and last the record's path with its
      // file time. Only in the last case does rewriting the record make the warning a new event.
      std::string occurrence = text_of(record, "encoder_fallback_event_id");
      if (text::trim(occurrence).empty()) {
        occurrence = text_of(record, "encoder_fallback_at_utc");
      }
      if (text::trim(occurrence).empty()) {
        occurrence = file_occurrence(item.path);
      }
      add_alert(alerts, make_alert("encoder_fallback", "warning", "硬件编码曾自动降级",
                                   "最近一次任务从" + from + "回退到" + to + "（" + reason + "）。",
                                   "如频繁出现，请检查系统视频编码支持", occurrence));
    }
    break;
  }
  for (const auto& item : records) {
    const Json& record = item.record;
    if (!completed(record)) {
      continue;
    }
    const std::string output = blank_or(text_of(record, "output_video"), text_of(record, "video"));
    std::error_code error;
    // The error code overload keeps a bad path from throwing. A clip whose video has since been
    // deleted or moved is not announced, as there would be nothing to view.
    if (text::trim(output).empty() || !fs::is_regular_file(fs::path(output), error)) {
      continue;
    }
    const std::string output_name = blank_or(fs::path(output).filename().string(), "成片");
    std::string source =
        blank_or(text_of(record, "source_metadata"), text_of(record, "source_video"));
    const std::string source_name = text::trim(source).empty()
                                        ? "原素材"
                                        : blank_or(fs::path(source).filename().string(), "原素材");
    const std::string completed_at =
        blank_or(text_of(record, "completed_at_utc"), text_of(record, "completed_at"));
    // Joins output, source and completion time, for example
    // "clip_001_final.mp4|a.mp4|2024-05-01T10:00:00Z". Rendering the same clip again gives a new
    // time and so a new event; without a stored time the record file's own time does this work.
    const std::string occurrence =
        output_name + "|" + source_name + "|" +
        (text::trim(completed_at).empty() ? file_occurrence(item.path) : completed_at);
    // Every segment's first clip is clip_001_final.mp4: the seller tells clips apart by the
    // live, the segment and the clip, and by the product they show.
    const std::string product = text::trim(text_of(record, "product_name"));
    const std::string detail = blank_or(item.label, output_name) +
                               (product.empty() ? "" : "（" + product + "）") +
                               " 已生成，可在审核中心查看。";
    Json alert = make_alert("render_completed", "info", "成片渲染完成", detail,
                            "打开审核中心查看成片", occurrence);
    // The window opens this very clip from the notice; it names clips by their final record.
    alert["final_metadata"] = item.path.string();
    add_alert(alerts, std::move(alert));
  }
}

// Prefers the provider that actually answered over the one requested, and both over the top-level
// member. The result is trimmed because add_record_alerts compares it exactly; "" means that none
// was recorded.
std::string provider_used(const Json& analysis) {
  const Json request = analysis.contains("request") ? analysis["request"] : Json();
  for (const char* key : {"actual_provider", "provider"}) {
    const std::string value = text_of(request, key);
    if (!text::trim(value).empty()) {
      return text::trim(value);
    }
  }
  return text::trim(text_of(analysis, "provider"));
}

// On by default: a missing section, a null or a value that is not a boolean all leave the warning
// on, and only an explicit false turns it off.
bool warn_below_preferred(const Json& config) {
  const auto stream = config.find("stream");
  if (stream == config.end() || !stream->is_object()) {
    return true;
  }
  const auto flag = stream->find("warn_below_preferred");
  if (flag == stream->end() || flag->is_null()) {
    return true;
  }
  return flag->is_boolean() ? flag->get<bool>() : true;
}

}  // namespace

// Gives the key, a colon and the first 16 hex digits of the SHA-256 of the trimmed occurrence. A
// blank occurrence is replaced by the key, so such an alert has one fixed id however often it is
// raised.
std::string event_id(std::string_view key, std::string_view occurrence) {
  std::string trimmed = text::trim(occurrence);
  if (trimmed.empty()) {
    trimmed = std::string(key);
  }
  return std::string(key) + ":" + digest::sha256_hex(trimmed).substr(0, 16);
}

Json make_alert(std::string_view key, std::string_view level, std::string_view title,
                std::string_view detail, std::string_view action, std::string_view occurrence) {
  return Json{{"key", key},       {"event_id", event_id(key, occurrence)},
              {"level", level},   {"title", title},
              {"detail", detail}, {"action", action}};
}

// The first alert of a key wins and later ones are dropped without notice, so callers add the most
// relevant one first. Three keys are exempt because they describe separate clips or rooms, which
// differ by their event_id. A new kind that may occur several times at once must be added to this
// condition.
void add_alert(Json& alerts, Json alert) {
  const std::string key = text_of(alert, "key");
  if (key != "render_completed" && key != "monitor_room_unavailable" && key != kMonitorFailingKey) {
    for (const auto& existing : alerts) {
      if (text_of(existing, "key") == key) {
        return;
      }
    }
  }
  alerts.push_back(std::move(alert));
}

// A file that is missing or cannot be read counts as not recent. The caller's clock is used, so
// the answer follows the same time source as the other checks.
bool modified_recently(const fs::path& path, std::chrono::seconds window,
                       const platform::Clock& clock) {
  std::error_code error;
  const auto modified = fs::last_write_time(path, error);
  if (error) {
    return false;
  }
  return clock.now() - system_time(modified) <= window;
}

// Combines path and modification time, so rewriting a file makes a new event while reading it
// again does not. For a file without readable facts the path alone stands, which keeps the id
// stable as long as the file is absent.
std::string file_occurrence(const fs::path& path) {
  const auto facts = platform::file_facts(path);
  if (!facts) {
    return path.string();
  }
  return path.string() + ":" + std::to_string(facts->modified_nanoseconds);
}

namespace {

// A room waiting for another program to let its lock go starts by itself: the seller has
// nothing to start again.
// A room whose monitor or recorder keeps failing: it is watched, or tried again, and records
// nothing when the live begins.
bool records_nothing(const std::string& kind) {
  return kind == room_state::state_name(room_state::State::monitor_failing) ||
         kind == room_state::state_name(room_state::State::recording_failing);
}

std::string unavailable_room_action(const std::string& kind) {
  if (kind == service::kLockHeldKind) {
    return "确认占用锁文件的程序后将其关闭，该直播间会自动开始监控";
  }
  return "按提示处理后重新开始监控";
}

void add_monitor_and_disk_alerts(Json& alerts, const fs::path& runtime, const Json& service,
                                 const Json& disk) {
  // A monitor status that could not be read says nothing either way; nor do monitors being
  // started, or one that runs but cannot tell its state, unless the seller paused them.
  const auto flag = [&](std::string_view key) {
    // A missing or non-boolean member reads as false, so an incomplete status object counts as
    // neither running nor paused.
    const Json* value = json_text::member(service, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
  };
  // With no monitor running, a pause always raises the alert, even while the process is still
  // alive; without a pause, a live process suppresses it. A non-object status raises nothing.
  if (service.is_object() && !flag("monitor_running") &&
      (flag("paused") || !flag("monitor_process_running"))) {
    // Tied to the pause file: pausing again rewrites its time and gives a new event. If the file
    // does not exist, the id depends on its path alone.
    add_alert(alerts, make_alert("monitor_stopped", "critical", "直播监控已停止",
                                 "当前不会自动发现开播，也不会自动录制。", "点击“开始监控”",
                                 file_occurrence(runtime / "monitor.paused")));
  }
  if (const auto rooms = service.find("unavailable_rooms");
      service.is_object() && rooms != service.end() && rooms->is_array()) {
    for (const auto& room : *rooms) {
      if (records_nothing(text_of(room, "kind"))) {
        continue;  // add_failing_monitor_alerts
      }
      const std::string room_id = text_of(room, "room_id");
      const std::string reason = text_of(room, "reason");
      // A room nobody can tell of may be recording all the same (its monitor frozen, or unable
      // to write its record): it is not known, not unmonitored.
      const bool unknown =
          text_of(room, "kind") == room_state::state_name(room_state::State::unknown);
      // The reason is part of the occurrence, so a room whose trouble changes is reported as a new
      // event, while an unchanged one keeps its id.
      add_alert(alerts,
                make_alert("monitor_room_unavailable", "error",
                           unknown ? "有直播间的状态无法确认" : "有直播间无法监控",
                           blank_or(text_of(room, "anchor_name"), "主播") + "（直播间" + room_id +
                               (unknown ? "）的状态无法确认：" : "）无法监控：") + reason,
                           unavailable_room_action(text_of(room, "kind")), room_id + ":" + reason));
    }
  }

  const std::string disk_level = text_of(disk, "level");
  // Other levels raise nothing. Of these three only "critical" keeps its urgency; "cleanup" is
  // shown as a warning.
  if (disk_level == "warning" || disk_level == "cleanup" || disk_level == "critical") {
    double free_gb = 0.0;
    if (const auto found = disk.find("free_gb"); found != disk.end() && found->is_number()) {
      free_gb = found->get<double>();
    }
    // The empty occurrence gives a fixed id: the free space in the text may change with each
    // collection without making a new event.
    add_alert(alerts, make_alert("disk_space", disk_level == "critical" ? "critical" : "warning",
                                 "磁盘空间不足",
                                 fmt::format("目前只剩{:.1f}GB，继续录制可能失败。", free_gb),
                                 "清理旧素材或更换存储目录", ""));
  }
}

// A room whose monitor or recordings keep failing records nothing, whatever else runs: each such
// room has its own alert with its reason (which says when it is tried again).
void add_failing_monitor_alerts(Json& alerts, const Json& service) {
  // A status that is not an object yields its own end iterator here, and the check below returns
  // before `rooms` is used.
  const auto rooms = service.is_object() ? service.find("unavailable_rooms") : service.end();
  if (!service.is_object() || rooms == service.end() || !rooms->is_array()) {
    return;
  }
  for (const auto& room : *rooms) {
    if (!records_nothing(text_of(room, "kind"))) {
      continue;
    }
    const std::string room_id = text_of(room, "room_id");
    // Only the room identifies the event, unlike in the unavailable-room alert: the reason can
    // change with each retry and would otherwise make a new event each time.
    add_alert(alerts,
              make_alert(kMonitorFailingKey, "error", "有直播间没有在录制",
                         blank_or(text_of(room, "anchor_name"), "主播") + "（直播间" + room_id +
                             "）的监控没有正常运行，开播也不会录制：" + text_of(room, "reason"),
                         "系统会自动重试；持续出现时请在设置中导出诊断包", room_id));
  }
}

// While monitors run with processing on, an owner that cannot take processing.lock makes no
// sample and no clip, and nothing else would show it: the status says so and names why.
void add_processing_alert(Json& alerts, const Json& config, const Json& service) {
  const auto running = service.find("monitor_running");
  const auto automation = automation_settings::automation_settings(config);
  // The object check comes first because `running` may be dereferenced only after it. Both
  // automation switches must be on; with either off, missing clips are not a fault of the lock.
  if (!service.is_object() || running == service.end() || !running->is_boolean() ||
      !running->get<bool>() || !automation.process_after_recording ||
      !automation.process_completed_segments_immediately) {
    return;
  }
  const service::ProcessingLockState state = service::processing_lock_state(config);
  // An empty reason means that nothing prevents processing.
  if (state.reason.empty()) {
    return;
  }
  // The reason doubles as the occurrence, so a different obstacle counts as a new event.
  add_alert(alerts, make_alert(kProcessingUnavailableKey, "warning", "录播处理暂时无法进行",
                               "录制照常进行，但不会生成确认样片和成片。原因：" + state.reason,
                               "按原因处理后，处理会自动恢复", state.reason));
}

// Where a failed task stopped, in the words the page's progress uses ("字幕识别"): its row's
// stage says only `failed`. A row that does not say where gets no step named.
std::string stopped_at_text(const Json& row) {
  // The conditional produces a temporary, and binding it to this reference keeps it alive to the
  // end of the function.
  const Json& details = row.contains("details") ? row["details"] : Json();
  const std::string stage = text_of(details, task_store::kFailedStageKey);
  const local_progress::StageInfo info = local_progress::stage_info(stage);
  // A label equal to the stage's own name means that there is no wording for it, so the general
  // text is used rather than showing an internal name.
  if (stage.empty() || info.label == stage) {
    return " 处理失败。";
  }
  return " 停在" + info.label + "。";
}

// The newest failed task, if any.
void add_task_alert(Json& alerts, const std::vector<Json>& tasks) {
  // Stops at the first failed row, so `tasks` must be ordered newest first; rows with another
  // status are passed over, and a newer success does not hide an older failure.
  for (const auto& row : tasks) {
    if (text_of(row, "status") != "failed") {
      continue;
    }
    const std::string source = text_of(row, "source");
    std::string detail = fs::path(source).filename().string() + stopped_at_text(row);
    const std::string error = text_of(row, "error");
    if (!text::trim(error).empty()) {
      // Cut before it is rewritten: rows written before errors were stored cut may be long.
      detail +=
          "原因：" + text::cut(local_logs::sanitize_consumer_error(logging::loggable_text(error)),
                               kReasonCharacters);
    }
    // The update time and attempt count are part of the occurrence: a retry that fails again,
    // going from attempt 1 to 2, is reported as a new event.
    add_alert(alerts, make_alert("processing_failed", "critical", "有分段处理失败", detail,
                                 "在处理任务中点击“重试”",
                                 source + "|" + occurrence_part(row, "updated_at") + "|" +
                                     occurrence_part(row, "attempts")));
    break;
  }
}

// The newest interrupted session, and the newest finished one's source below the target.
void add_session_alerts(Json& alerts, const Json& config, const Json& sessions) {
  // Anything but an array is treated as no sessions, so both loops below can run unchecked.
  const Json session_list = sessions.is_array() ? sessions : Json::array();
  for (const auto& session : session_list) {
    const std::string status = text_of(session, "status");
    if (status != "failed" && status != "interrupted") {
      continue;
    }
    const std::string session_id = text_of(session, "session_id");
    // The status and end time belong to the occurrence, so a session that moves from one of the
    // two states to the other becomes a new event.
    add_alert(
        alerts,
        make_alert("recording_interrupted", "warning", "近期录制曾异常中断",
                   "会话 " + blank_or(session_id, "未知") + " 没有正常结束，请检查网络或直播源。",
                   "打开该会话确认分段是否完整",
                   session_id + "|" + status + "|" + occurrence_part(session, "ended_at")));
    break;
  }

  if (warn_below_preferred(config)) {
    // Judges only the first completed or recording session; the loop ends there even when its
    // quality is fine, so an older poor source is not reported once a newer session meets the
    // target.
    for (const auto& session : session_list) {
      const std::string status = text_of(session, "status");
      if (status != "completed" && status != "recording") {
        continue;
      }
      std::vector<std::string> texts;
      const Json acceptance = session.contains("acceptance") ? session["acceptance"] : Json();
      if (acceptance.is_object() && acceptance.contains("issues") &&
          acceptance["issues"].is_array()) {
        for (const auto& issue : acceptance["issues"]) {
          const std::string code = text_of(issue, "code");
          const std::string issue_text = text_of(issue, "text");
          // Other acceptance issues are left out, and so is an issue without text, since it would
          // add an empty piece to the detail.
          if ((code == "source_fps" || code == "source_resolution") && !issue_text.empty()) {
            texts.push_back(issue_text);
          }
        }
      }
      if (!texts.empty()) {
        std::string detail;
        for (const auto& piece : texts) {
          detail += (detail.empty() ? "" : "；") + piece;
        }
        // Session and start time identify the event, so further issues found in the same session
        // alter the detail but not the id.
        add_alert(alerts,
                  make_alert("source_quality_below_target", "warning", "最近直播源画质低于目标",
                             detail, "系统会保留真实源画质；放大到1080P不会增加原始细节",
                             text_of(session, "session_id") + "|" +
                                 occurrence_part(session, "started_at")));
      }
      break;
    }
  }
}

// What the scan of the session folders shows: final clips, and the newest analyses and
// transcripts.
void add_record_alerts(Json& alerts, const Json& scan, const platform::Clock& clock) {
  add_final_record_alerts(alerts, recent_final_records(scan, clock));

  // Skips old analyses and those with another provider, and stops at the first local one. Unlike
  // the encoder check, a newer cloud result does not hide an older fallback within the window.
  for (const Json& analysis : scan.value("analyses", Json::array())) {
    if (!within(file_time(analysis), clock)) {
      continue;
    }
    const std::string provider = analysis.value("provider", "");
    if (provider == "local_rules" || provider == "local_fallback") {
      add_alert(alerts,
                make_alert("model_fallback", "warning", "大模型分析已使用本地兜底",
                           "近期至少一个分段没有取得云端分析结果，切片质量可能下降。",
                           "检查网络后重试该分段", file_occurrence(analysis.value("path", ""))));
      break;
    }
  }

  const Json& transcript = scan.contains("transcript") ? scan["transcript"] : Json();
  // Only the newest transcript is in the scan. A null device means that no engine object was
  // recorded and raises nothing, whereas an engine object without a device gives "", which differs
  // from "cloud" and does raise the alert.
  if (transcript.is_object() && within(file_time(transcript), clock) &&
      transcript.value("engine_device", Json()).is_string() &&
      transcript["engine_device"] != "cloud") {
    add_alert(alerts,
              make_alert("asr_fallback", "warning", "最新字幕已回退到本地",
                         "最新分段没有使用云端字幕处理，处理速度和识别率可能低于预期。",
                         "检查网络后重试字幕处理", file_occurrence(transcript.value("path", ""))));
  }
}

}  // namespace

// Lists one session's record files without reading their contents, so the newest can be picked
// across sessions before any file is opened.
SessionRecordFiles session_record_files(const fs::path& session,
                                        const session_tree::ListingSeen& seen) {
  SessionRecordFiles files;
  files.finals = session_tree::final_records(session, seen);
  auto records = session_tree::segment_records(
      session, {session_layout::kAnalysisFileName, session_layout::kTranscriptFileName});
  // The indexes follow the order of the file names passed above: analyses first, transcripts
  // second. Changing that list means changing these two lines.
  files.analyses = std::move(records[0]);
  files.transcripts = std::move(records[1]);
  return files;
}

namespace {

// The newest `limit` of one kind of record across the sessions, in path order where their
// times tie.
std::vector<StampedFile> newest_of(const std::vector<SessionRecordFiles>& sessions,
                                   std::vector<StampedFile> SessionRecordFiles::*kind,
                                   std::size_t limit) {
  // `kind` selects which of the three lists to merge, so one routine serves them all. Sorting must
  // precede the cut, because the limit applies to the sessions together: a busy session may fill
  // it alone.
  std::vector<StampedFile> files;
  for (const auto& session : sessions) {
    const auto& found = session.*kind;
    files.insert(files.end(), found.begin(), found.end());
  }
  session_tree::sort_newest_first(files);
  if (files.size() > limit) {
    files.resize(limit);
  }
  return files;
}

}  // namespace

// Reads the chosen files once into JSON that holds all the adders need from them. The input order
// is kept, and the transcript entry is null when there is none.
Json scan_records(const NewestRecordFiles& newest) {
  Json scan = Json::object();
  scan["finals"] = Json::array();
  clip_names::SessionRecords session_records;
  for (const auto& file : newest.finals) {
    Json entry = scanned_file(file);
    // One damaged record must not cost the user the whole list, so its failure is confined to its
    // own entry.
    try {
      entry["record"] = utils::read_json(file.path);
    } catch (const std::exception&) {
      entry["record"] = nullptr;  // unreadable: skipped
    }
    // Derived from the record's path and the session's records, so an entry gets its label even
    // when the record itself was unreadable.
    entry["label"] = final_label(file.path, session_records);
    scan["finals"].push_back(std::move(entry));
  }
  scan["analyses"] = Json::array();
  for (const auto& file : newest.analyses) {
    Json entry = scanned_file(file);
    entry["provider"] = provider_used(utils::read_optional_json_object(file.path));
    scan["analyses"].push_back(std::move(entry));
  }
  scan["transcript"] = nullptr;
  if (!newest.transcripts.empty()) {
    Json entry = scanned_file(newest.transcripts.front());
    const Json transcript = utils::read_optional_json_object(newest.transcripts.front().path);
    const auto engine = transcript.find("engine");
    // A missing device counts as not cloud; an engine that is no object raises nothing.
    entry["engine_device"] = engine != transcript.end() && engine->is_object()
                                 ? Json(text_of(*engine, "device"))
                                 : Json(nullptr);
    scan["transcript"] = std::move(entry);
  }
  return scan;
}

// Walks all session folders, then passes on only the newest files of each kind, which bounds how
// many records are opened and parsed however many sessions exist.
Json scan_records(const fs::path& recordings) {
  std::vector<SessionRecordFiles> sessions;
  for (const auto& session : session_tree::session_folders(recordings)) {
    sessions.push_back(session_record_files(session));
  }
  return scan_records(
      NewestRecordFiles{newest_of(sessions, &SessionRecordFiles::finals, kFinalRecordsLooked),
                        newest_of(sessions, &SessionRecordFiles::analyses, kSegmentRecordsLooked),
                        newest_of(sessions, &SessionRecordFiles::transcripts, 1)});
}

Json ordered_alerts(Json alerts) {
  std::vector<Json> ordered(alerts.begin(), alerts.end());
  // Stability matters: alerts of one level stay in the order they were added. For example, info,
  // critical, error, warning becomes critical, error, warning, info.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Json& a, const Json& b) { return level_rank(a) < level_rank(b); });
  // Cutting after the sort drops the least urgent alerts, and within a level those added last.
  if (ordered.size() > kMaxAlerts) {
    ordered.resize(kMaxAlerts);
  }
  return Json(ordered);
}

Json collect_alerts(const Json& config, const Json& service, const Json& disk,
                    const std::vector<Json>& tasks, const Json& sessions, const Json& scan,
                    const platform::Clock& clock) {
  Json alerts = Json::array();
  const auto paths = utils::get_project_paths(config);

  // The order of these calls decides the order within a level: among critical alerts a stopped
  // monitor precedes a full disk, and both precede a failed task.
  add_monitor_and_disk_alerts(alerts, paths.runtime, service, disk);
  add_failing_monitor_alerts(alerts, service);
  add_processing_alert(alerts, config, service);
  add_task_alert(alerts, tasks);
  add_session_alerts(alerts, config, sessions);
  add_record_alerts(alerts, scan, clock);
  return ordered_alerts(std::move(alerts));
}

// Convenience form that scans the recordings folder on each call; a caller that already holds a
// scan uses the other overload and avoids that disk work.
Json collect_alerts(const Json& config, const Json& service, const Json& disk,
                    const std::vector<Json>& tasks, const Json& sessions,
                    const platform::Clock& clock) {
  return collect_alerts(config, service, disk, tasks, sessions,
                        scan_records(utils::get_project_paths(config).recordings), clock);
}

}  // namespace vosketra::alerts
