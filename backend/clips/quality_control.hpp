// Final-clip quality checks: each final clip (clip_NNN_final.mp4 with its record) is probed
// and checked against the configured technical and product rules, and the verdict is written
// beside the record as <stem>.qc.json; also a whole clips folder and a whole session. Holds
// no lock and no state: safe from any thread, and the last writer of a report wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/session_run.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::quality_control {

// Every expected failure of the checks; the message is the Chinese text shown to the user.
VOSKETRA_DECLARE_ERROR(QualityControlError, ::vosketra::Error);

inline constexpr std::string_view kReportSuffix = ".qc.json";

// A dry run checks and reports but writes no report.
using session_run::RunMode;

// The verdict of a report: the checks, or an opening review that failed closed afterwards.
enum class ReportStatus { passed, failed };

// "passed" or "failed", as the report writes it.
std::string_view report_status_text(ReportStatus status);

// The verdict spelled exactly `text`; nullopt for any other text (a damaged report).
std::optional<ReportStatus> parse_report_status(std::string_view text);

// The JSON object in a record file. A file that cannot be read or parsed throws ErrorType
// "无法读取<label>：<path> | <reason>"; any other value "<label>必须是JSON对象：<path>".
template <class ErrorType>
Json read_record(const std::filesystem::path& path, std::string_view label) {
  Json document;
  try {
    document = json_text::read_file(path);
  } catch (const std::exception& error) {
    throw ErrorType("无法读取" + std::string(label) + "：" + path.string() + " | " + error.what());
  }
  if (!document.is_object()) {
    throw ErrorType(std::string(label) + "必须是JSON对象：" + path.string());
  }
  return document;
}

// The report beside a final record: the record path resolved, named <stem>.qc.json.
std::filesystem::path qc_path_for_metadata(const std::filesystem::path& metadata_path);

// final/clip_*_final.json of a clips folder, sorted by name; empty when there is none.
std::vector<std::filesystem::path> find_final_metadata(const std::filesystem::path& clips_dir);

// clips/segment_* folders of a session that hold a `final` folder, sorted by name.
std::vector<std::filesystem::path> find_final_segment_dirs(
    const std::filesystem::path& session_dir);

// The trimmed text of the enabled approval label configured for the product key
// (products.approval_labels), or "" when it has none. Never throws.
std::string expected_approval_label(std::string_view product_key, const Json& config);

// The quality_control section as the checks read it, its defaults written once.
struct QualitySettings {
  std::string required_video_codec = "h264";
  std::string required_audio_codec = "aac";
  double minimum_fps = 20.0;
  double minimum_file_size_mb = 1.0;
  bool require_audio = true;
  bool require_subtitles = true;
  bool require_known_product = true;
};

// config.quality_control: a missing key takes its default, as does an empty codec or a
// minimum that is no number; a switch that is present counts by its truth value.
QualitySettings quality_settings(const Json& config);

// Checks one final clip, writes its report unless in a dry run (replacing any earlier one,
// opening review block included), logs the verdict and returns the report. A missing or
// unprobeable video is a failed check in the report. Throws QualityControlError only for an
// unreadable record, and then writes nothing. Blocks for ffprobe.
Json check_final_metadata(const std::filesystem::path& metadata_path, const Json& config,
                          const logging::Logger& logger, RunMode mode = RunMode::normal);

// Checks every final of a clips folder in name order and returns {status, total_videos,
// passed_videos, failed_videos, results}. Throws QualityControlError "没有可质检的成片：…" when
// the folder has none, and stops at the first unreadable record.
Json quality_control_directory(const std::filesystem::path& clips_dir, const Json& config,
                               const logging::Logger& logger, RunMode mode = RunMode::normal);

// Checks every clips/segment_* folder with a `final` folder and returns {status,
// total_videos, passed_videos, failed_videos, segments}. Throws QualityControlError
// "会话中没有可质检的成片" when there is no such folder, or a folder's error.
Json quality_control_session(const std::filesystem::path& session_dir, const Json& config,
                             const logging::Logger& logger, RunMode mode = RunMode::normal);

}  // namespace vosketra::quality_control
