/*
 * Checks finished clips against the configured quality rules and turns each verdict into a JSON
 * report. A session check walks its segment folders, a folder check walks the final records in it,
 * and both end up in check_final_metadata, which does the work for one clip. There the helpers
 * append message texts to a shared errors array instead of stopping at the first problem; a clip
 * passes exactly when that array is still empty at the end, while warnings never change the
 * verdict. Folder and session results are then counted from the status text of the single reports.
 * Only the normal run mode writes reports to disk.
 */
#include "clips/quality_control.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "base/enum_text.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/cutter_media.hpp"
#include "config/clip_duration.hpp"
#include "config/product.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/session_run.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::quality_control {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMetadataLabel = "最终成片元数据";
// Needed by two rules: the approval label check compares it with the stored source untrimmed, the
// known-product check with the trimmed one.
constexpr std::string_view kManualOverride = "manual_override";
// The status a finished render gives its final record.
constexpr std::string_view kRenderCompleted = "completed";
// 1024 * 1024, so a configured minimum size of 2 means 2,097,152 bytes.
constexpr double kBytesPerMiB = 1048576.0;

// One table serves both directions, so the text written into a report is the text summary() later
// parses back when it counts passes.
constexpr enum_text::Table<ReportStatus, 2> kReportStatusTexts = {{
    {ReportStatus::passed, "passed"},
    {ReportStatus::failed, "failed"},
}};

// "completed" when every clip passed, else "completed_with_errors".
std::string_view summary_status(int passed, int total) {
  // 2 of 3 passed gives completed_with_errors. 0 of 0 would count as completed, so callers must
  // refuse an empty set first, as both public entry points do by throwing.
  return session_run::run_status_text(passed == total
                                          ? session_run::RunStatus::completed
                                          : session_run::RunStatus::completed_with_errors);
}

// Lets lookups be chained without null checks. The null is static so that the returned reference
// outlives the call; a found member is a reference into `object` and lives only as long as that
// does. Callers cannot tell a missing key from a stored null.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = json_text::member(object, key);
  return found == nullptr ? kNull : *found;
}

// A switch of the configuration as it has always been read: missing gives the default,
// anything else its truth value.
bool setting_flag(const Json& section, std::string_view key, bool fallback) {
  const Json* value = json_text::member(section, key);
  return value == nullptr ? fallback : product_classifier::flag_set(*value);
}

// Falls back both when the key is missing and when its value cannot be read as a number, so a
// malformed setting acts like an absent one.
double setting_number(const Json& section, std::string_view key, double fallback) {
  const Json* value = json_text::member(section, key);
  if (value == nullptr) {
    return fallback;
  }
  return numbers::to_float(*value).value_or(fallback);
}

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

// Reports show null instead of an empty string where there is no label.
Json text_or_null(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// Directory iteration has no defined order, so the paths are sorted to give results the same order
// on every run. The error_code overloads keep a missing folder from throwing: it gives an empty
// list, which the callers turn into their own message.
std::vector<fs::path> sorted_entries(const fs::path& folder, bool (*keep)(const fs::path&)) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (keep(it->path())) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The label rules: which label the record must carry, and which it carries.
void check_product_label(const Json& record, const Json& config, const std::string& product_key,
                         Json& report, Json& errors, Json& warnings) {
  // Both switches default to true, so a configuration without this section gets the strictest
  // rules.
  const Json& classification =
      json_text::object_or_empty(json_text::object_or_empty(config, "products"), "classification");
  const bool require_confirmed =
      setting_flag(classification, "require_confirmed_product_for_approval_label", true);
  const bool require_manual =
      setting_flag(classification, "require_manual_confirmation_for_approval_label", true);

  const Json& resolution = member_or_null(record, "product_resolution");
  const bool approval_safe = resolution.is_object() && product_classifier::flag_set(member_or_null(
                                                           resolution, "approval_safe"));
  // The manual-confirmation rule compares the stored source as it is: a padded value was
  // not written by a confirmation.
  const Json& source = member_or_null(resolution, "source");
  // With the manual rule on, a resolution marked approval_safe but with any source other than
  // manual_override does not allow the label; with the rule off, approval_safe alone is enough.
  const bool label_allowed =
      approval_safe &&
      (!require_manual || (source.is_string() && source.get<std::string>() == kManualOverride));
  // Empty means that no label may be expected, for one of two reasons: the product is not
  // confirmed while confirmation is required, or the configuration has no enabled label for it.
  // The branches below tell these apart.
  const std::string expected = (label_allowed || !require_confirmed)
                                   ? expected_approval_label(product_key, config)
                                   : std::string();
  // The record may hold the label as an object with a `text` member or as the bare value; both are
  // reduced to trimmed text.
  const Json& label = member_or_null(record, "product_label");
  const std::string actual =
      trimmed_text(label.is_object() ? member_or_null(label, "text") : label);
  report["expected_product_label"] = text_or_null(expected);
  report["actual_product_label"] = text_or_null(actual);

  // A missing label fails here too, since its text is empty and differs from the expected one. A
  // label that nobody expected is an error when the product lacks confirmation, but only a warning
  // when the product simply has no label configured.
  if (!expected.empty() && actual != expected) {
    errors.push_back("产品批准文号不匹配");
  } else if (expected.empty() && !actual.empty()) {
    if (require_confirmed && !label_allowed) {
      errors.push_back("产品未经人工确认，不得添加批准文号");
    } else {
      warnings.push_back("当前产品没有配置批准文号，但成片元数据包含产品文号");
    }
  }
}

// A key is known when the catalog contains it. A key outside the catalog is accepted only if it
// was set by manual override and also matches the product name stored in the record, so neither
// condition is enough alone.
bool product_known(const Json& record, const Json& config, const std::string& product_key) {
  if (product_key.empty()) {
    return false;
  }
  if (product_classifier::product_catalog(config).contains(product_key)) {
    return true;
  }
  const Json& resolution = member_or_null(record, "product_resolution");
  return trimmed_text(member_or_null(resolution, "source")) == kManualOverride &&
         product::custom_product_matches(Json(product_key), member_or_null(record, "product_name"));
}

void check_media(const cutter::MediaInfo& media, const Json& config,
                 const QualitySettings& settings, Json& errors) {
  // A stream without a codec name is compared as empty text.
  if (media.video.codec.value_or("") != settings.required_video_codec) {
    errors.push_back("视频编码错误：" + media.video.codec.value_or(""));
  }
  const Json& output = json_text::object_or_empty(config, "output");
  const auto width = cutter::int_value(member_or_null(output, "width"));
  const auto height = cutter::int_value(member_or_null(output, "height"));
  if (media.video.width != width || media.video.height != height) {
    errors.push_back("成片分辨率不是" + std::to_string(width) + "x" + std::to_string(height));
  }
  if (media.video.fps < settings.minimum_fps) {
    errors.push_back("成片帧率过低：" + numbers::repr_text(media.video.fps));
  }
  // The two audio rules are independent: a missing track matters only when audio is required, but
  // a track that is present must have the required codec even when audio is optional.
  if (settings.require_audio && !media.audio) {
    errors.push_back("成片没有音频轨道");
  }
  if (media.audio && media.audio->codec.value_or("") != settings.required_audio_codec) {
    errors.push_back("音频编码错误：" + media.audio->codec.value_or(""));
  }
  // Both bounds are inclusive: a clip exactly as long as the minimum or maximum passes.
  const auto bounds = clip_duration::clip_duration_bounds(config, "quality_control");
  if (media.duration_seconds < bounds.minimum || media.duration_seconds > bounds.maximum) {
    errors.push_back("成片时长异常：" + numbers::fixed_text(media.duration_seconds, 2) + "秒");
  }
}

// Failed is total minus passed, so a result whose status is missing or unknown counts as failed.
// Three results with two passed give failed_videos 1 and completed_with_errors.
Json summary(const Json& results) {
  int passed = 0;
  for (const Json& result : results) {
    passed += parse_report_status(result.value("status", "")) == ReportStatus::passed ? 1 : 0;
  }
  const int total = static_cast<int>(results.size());
  Json folder = Json::object();
  folder["status"] = summary_status(passed, total);
  folder["total_videos"] = total;
  folder["passed_videos"] = passed;
  folder["failed_videos"] = total - passed;
  folder["results"] = results;
  return folder;
}

}  // namespace

std::string_view report_status_text(ReportStatus status) {
  return enum_text::text_of(kReportStatusTexts, status);
}

std::optional<ReportStatus> parse_report_status(std::string_view text) {
  return enum_text::parse(kReportStatusTexts, text);
}

// The report sits beside its record: the last extension is dropped and kReportSuffix added. The
// path is resolved first, so the result does not depend on how the caller spelled it.
fs::path qc_path_for_metadata(const fs::path& metadata_path) {
  const fs::path resolved = utils::resolve_path(metadata_path);
  return resolved.parent_path() / (resolved.stem().string() + std::string(kReportSuffix));
}

// Reports are written into the folder of their records, so the file name decides what is taken as
// a record.
std::vector<fs::path> find_final_metadata(const fs::path& clips_dir) {
  return sorted_entries(session_layout::final_folder(clips_dir), [](const fs::path& path) {
    return session_layout::is_final_record_name(path.filename().string());
  });
}

// A segment counts only if its name fits and it has a final folder; a folder whose state cannot be
// read is skipped, not thrown on.
std::vector<fs::path> find_final_segment_dirs(const fs::path& session_dir) {
  return sorted_entries(session_layout::clips_folder(session_dir), [](const fs::path& path) {
    std::error_code error;
    return session_layout::is_segment_name(path.filename().string()) &&
           fs::is_directory(session_layout::final_folder(path), error);
  });
}

// Gives empty text for a product without an entry, with a disabled entry or with blank label text;
// check_product_label reads all of these as no label expected.
std::string expected_approval_label(std::string_view product_key, const Json& config) {
  const Json& labels =
      json_text::object_or_empty(json_text::object_or_empty(config, "products"), "approval_labels");
  const Json& entry = member_or_null(labels, product_key);
  if (!entry.is_object() || !product_classifier::flag_set(member_or_null(entry, "enabled"))) {
    return {};
  }
  return trimmed_text(member_or_null(entry, "text"));
}

// Each setting falls back on its own to the value of a default-constructed QualitySettings, so a
// partial section is fine.
QualitySettings quality_settings(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "quality_control");
  const QualitySettings defaults;
  QualitySettings settings;
  settings.required_video_codec =
      json_text::text_or(section, "required_video_codec", defaults.required_video_codec);
  settings.required_audio_codec =
      json_text::text_or(section, "required_audio_codec", defaults.required_audio_codec);
  settings.minimum_fps = setting_number(section, "minimum_fps", defaults.minimum_fps);
  settings.minimum_file_size_mb =
      setting_number(section, "minimum_file_size_mb", defaults.minimum_file_size_mb);
  settings.require_audio = setting_flag(section, "require_audio", defaults.require_audio);
  settings.require_subtitles =
      setting_flag(section, "require_subtitles", defaults.require_subtitles);
  settings.require_known_product =
      setting_flag(section, "require_known_product", defaults.require_known_product);
  return settings;
}

// Rule violations end up in the report, whereas a failure to read the record is not caught here
// and leaves no report for it.
Json check_final_metadata(const fs::path& metadata_path, const Json& config,
                          const logging::Logger& logger, RunMode mode) {
  const fs::path metadata = utils::resolve_path(metadata_path);
  const Json record = read_record<QualityControlError>(metadata, kMetadataLabel);
  const QualitySettings settings = quality_settings(config);
  Json errors = Json::array();
  Json warnings = Json::array();

  if (json_text::as_text(member_or_null(record, "status")) != kRenderCompleted) {
    errors.push_back("渲染状态不是completed");
  }
  const Json& output_video = member_or_null(record, "output_video");
  std::optional<fs::path> video;
  if (output_video.is_string()) {
    video = utils::resolve_path(output_video.get<std::string>());
  }
  Json media = nullptr;
  // Without a regular file the size and probe checks are skipped and `media` stays null in the
  // report, but the record-only rules below still run.
  if (!video || platform::checked_entry_kind(*video) != platform::EntryKind::regular) {
    errors.push_back("最终视频不存在");
  } else {
    // The fraction of a byte is cut off: 0.5 becomes 524288, and a file of exactly that size
    // passes. A file that is too small is still probed, so its other problems are listed too.
    const auto limit = static_cast<std::uintmax_t>(settings.minimum_file_size_mb * kBytesPerMiB);
    const std::optional<platform::FileFacts> facts = platform::ProgramInput::open(*video).facts();
    if (facts && facts->size < limit) {
      errors.push_back("最终视频文件过小");
    }
    try {
      const cutter::MediaInfo probed = cutter::probe_media(*video);
      media = cutter::to_json(probed);
      check_media(probed, config, settings, errors);
    } catch (const platform::PathEscapeError&) {
      throw;  // a folder swapped for a link: the work is refused, not the video
    } catch (const std::exception& failure) {
      // Any other failure becomes an ordinary error, so one unreadable video still gets a report
      // and does not stop the rest of the folder.
      errors.push_back(std::string("FFprobe验证失败：") + failure.what());
    }
  }

  // The count is taken from the record; the picture itself is not examined for subtitles.
  const auto subtitle_count = cutter::int_value(member_or_null(record, "subtitle_count"));
  if (settings.require_subtitles && subtitle_count <= 0) {
    errors.push_back("成片没有烧录字幕");
  }
  const std::string product_key = trimmed_text(member_or_null(record, "product_key"));
  if (settings.require_known_product && !product_known(record, config, product_key)) {
    errors.push_back("产品分类未确认：" +
                     (product_key.empty() ? std::string("unknown") : product_key));
  }

  Json report = Json::object();
  report["schema_version"] = 1;
  report["status"] = nullptr;
  report["metadata"] = metadata.string();
  report["video"] = video ? Json(video->string()) : Json(nullptr);
  report["product_key"] = product_key;
  report["subtitle_count"] = subtitle_count;
  report["expected_product_label"] = nullptr;
  report["actual_product_label"] = nullptr;
  // Fills in the two label fields and may still add errors, so it has to run before the status is
  // derived from the errors array.
  check_product_label(record, config, product_key, report, errors, warnings);
  report["media"] = media;
  report["status"] =
      report_status_text(errors.empty() ? ReportStatus::passed : ReportStatus::failed);
  report["errors"] = errors;
  report["warnings"] = warnings;
  // One instant is used for both fields, so local and UTC time describe the same moment.
  const auto now = std::chrono::system_clock::now();
  report["checked_at"] = time_text::local_iso(now);
  report["checked_at_utc"] = time_text::utc_iso(now);
  // In other modes the report is only returned. The write comes before the announcement, so
  // whoever reacts to the change can already find the new report.
  if (mode == RunMode::normal) {
    utils::write_json(qc_path_for_metadata(metadata), report);
    tree_changes::announce_clip_change(metadata);
  }

  if (logger) {
    const std::string name = (video ? *video : metadata).filename().string();
    if (errors.empty()) {
      logger->info("成片质检{}：{}{}", "通过", name, "");
    } else {
      // Errors A and B are logged after the file name as " | A；B".
      std::string joined;
      for (const Json& item : errors) {
        joined += (joined.empty() ? "" : "；") + item.get<std::string>();
      }
      logger->error("成片质检{}：{}{}", "失败", name, " | " + joined);
    }
  }
  return report;
}

// An exception from one record ends the whole run; reports already written for earlier records
// stay on disk.
Json quality_control_directory(const fs::path& clips_dir, const Json& config,
                               const logging::Logger& logger, RunMode mode) {
  const auto records = find_final_metadata(clips_dir);
  if (records.empty()) {
    throw QualityControlError("没有可质检的成片：" + clips_dir.string());
  }
  Json results = Json::array();
  for (const fs::path& record : records) {
    results.push_back(check_final_metadata(record, config, logger, mode));
  }
  return summary(results);
}

Json quality_control_session(const fs::path& session_dir, const Json& config,
                             const logging::Logger& logger, RunMode mode) {
  const auto folders = find_final_segment_dirs(session_dir);
  if (folders.empty()) {
    throw QualityControlError("会话中没有可质检的成片");
  }
  Json segments = Json::array();
  int total = 0;
  int passed = 0;
  for (const fs::path& folder : folders) {
    Json result = quality_control_directory(folder, config, logger, mode);
    // The counts must be read before the result is moved into `segments`.
    total += result["total_videos"].get<int>();
    passed += result["passed_videos"].get<int>();
    segments.push_back(std::move(result));
  }
  // Totals count videos, not segments: folders with 3 of 3 and 1 of 2 passed give total 5, passed
  // 4, failed 1, and so completed_with_errors.
  Json session = Json::object();
  session["status"] = summary_status(passed, total);
  session["total_videos"] = total;
  session["passed_videos"] = passed;
  session["failed_videos"] = total - passed;
  session["segments"] = segments;
  return session;
}

}  // namespace vosketra::quality_control
