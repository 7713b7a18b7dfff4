/*
 * Checks accepted final clips again and sums up the outcome as one JSON report. A walk of the
 * recordings tree yields the review files in path order; each accepted one leads to its final
 * record, and that record leads to the quality report and the source clip record. The fields of
 * these files are then judged together. Broken rules become errors and decide whether a clip
 * passes, while duration and tail margin only give warnings. No state is kept between calls, so
 * each report shows the files as they were when read.
 */
#include "clips/quality_regression.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/cutter_media.hpp"
#include "clips/quality_control.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "speech/analysis_settings.hpp"

namespace vosketra::quality_regression {
namespace {

namespace fs = std::filesystem;

// final_record_of cuts this many characters from a review file's name, so the longer suffix tested
// in is_review_state has to keep ending in it.
constexpr std::string_view kReviewSuffix = ".review.json";
constexpr std::string_view kBackupMarker = ".auto-accepted-backup.";
// Seconds of slack for rounding in the stored tail: 1.995 + 0.01 reaches a configured 2.0 and
// gives no warning, 1.98 + 0.01 does not.
constexpr double kTailTolerance = 0.01;

using json_text::member_or_null;

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

// The fallback also covers a value that does not read as a number, so a mistyped setting cannot
// stop the report.
double setting_number(const Json& config, std::string_view section, std::string_view key,
                      double fallback) {
  const Json* value = json_text::member(json_text::object_or_empty(config, section), key);
  return value == nullptr ? fallback : numbers::to_float(*value).value_or(fallback);
}

// The length test keeps prefix and suffix from sharing the underscore: "clip_final.review.json"
// has 22 characters and meets both patterns, but 5 + 18 = 23 are needed.
bool is_review_state(const std::string& name) {
  constexpr std::string_view kPrefix = "clip_";
  constexpr std::string_view kSuffix = "_final.review.json";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && name.find(kBackupMarker) == std::string::npos;
}

// */*/*/clips/segment_*/final/clip_*_final.review.json: anchor, date and session folders.
std::vector<fs::path> find_review_states(const fs::path& root) {
  std::vector<fs::path> found;
  using session_layout::subfolders;
  for (const fs::path& anchor : subfolders(root)) {
    for (const fs::path& date : subfolders(anchor)) {
      for (const fs::path& session : subfolders(date)) {
        for (const fs::path& segment : subfolders(session_layout::clips_folder(session))) {
          if (!session_layout::is_segment_name(segment.filename().string())) {
            continue;
          }
          // Fresh for each segment, so a final folder that is missing or cannot be listed ends
          // only its own loop and the walk goes on.
          std::error_code error;
          const fs::path final_dir = session_layout::final_folder(segment);
          for (fs::directory_iterator it(final_dir, error), end; !error && it != end;
               it.increment(error)) {
            if (is_review_state(it->path().filename().string())) {
              found.push_back(it->path());
            }
          }
        }
      }
    }
  }
  // Directory iteration has no defined order; sorting by path text makes two reports over the same
  // files list their clips alike.
  std::sort(found.begin(), found.end(), [](const fs::path& left, const fs::path& right) {
    return left.string() < right.string();
  });
  return found;
}

// A path named by the review wins. Otherwise the record is the sibling file:
// clip_7_final.review.json gives clip_7_final.json. That replacement works by length alone, so the
// file name must end in kReviewSuffix.
fs::path final_record_of(const fs::path& review_path, const Json& review) {
  const Json& named = member_or_null(review, "final_metadata");
  if (named.is_string()) {
    return named.get<std::string>();
  }
  std::string name = review_path.filename().string();
  name.replace(name.size() - kReviewSuffix.size(), kReviewSuffix.size(), ".json");
  return review_path.parent_path() / name;
}

}  // namespace

// Each link of the chain may be absent: lookups then give null or an empty text, and the checks
// below turn that into errors. No check ends the function early, so the entry lists every broken
// rule at once.
Json inspect_accepted_clip(const fs::path& review_path, const Json& config) {
  const Json review = utils::read_optional_json_object(review_path);
  const fs::path metadata = final_record_of(review_path, review);
  const Json record = utils::read_optional_json_object(metadata);
  const Json& output_video = member_or_null(record, "output_video");
  const std::string video = output_video.is_string() ? output_video.get<std::string>() : "";
  const Json report =
      utils::read_optional_json_object(quality_control::qc_path_for_metadata(metadata));
  const Json& source_metadata = member_or_null(record, "source_metadata");
  const Json clip = source_metadata.is_string()
                        ? utils::read_optional_json_object(source_metadata.get<std::string>())
                        : Json::object();
  const std::string product_key = trimmed_text(member_or_null(record, "product_key"));
  const auto subtitle_count = cutter::int_value(member_or_null(record, "subtitle_count"));
  // A report without a duration gives 0.0, which the range check below takes as unknown and not as
  // too short.
  const double duration =
      numbers::to_float(member_or_null(member_or_null(report, "media"), "duration_seconds"))
          .value_or(0.0);

  Json errors = Json::array();
  if (member_or_null(review, "status") != "accepted") {
    errors.push_back("不是人工通过状态");
  }
  if (member_or_null(record, "status") != "completed") {
    errors.push_back("成片元数据未完成");
  }
  // With an error code a path that cannot be examined counts as a missing video instead of
  // throwing.
  std::error_code error;
  if (video.empty() || !fs::is_regular_file(video, error)) {
    errors.push_back("成片视频不存在");
  }
  if (quality_control::parse_report_status(json_text::as_text(member_or_null(report, "status"))) !=
      quality_control::ReportStatus::passed) {
    errors.push_back("自动质检未通过");
  }
  if (quality_control::quality_settings(config).require_subtitles && subtitle_count <= 0) {
    errors.push_back("成片没有字幕");
  }
  if (product_key.empty()) {
    errors.push_back("成片没有产品分类");
  }
  // Compared only when both sides exist; an empty product key already has its own error above.
  if (!report.empty() && !product_key.empty() &&
      trimmed_text(member_or_null(report, "product_key")) != product_key) {
    errors.push_back("成片与质检产品分类不一致");
  }

  Json warnings = Json::array();
  const auto analysis = analysis_settings::analysis_settings(config);
  const double minimum = analysis.preferred_minimum_clip_seconds;
  const double maximum = analysis.preferred_maximum_clip_seconds;
  // Both limits belong to the range: with 30 and 60, a clip of 30.0 seconds gives no warning and
  // one of 29.9 does.
  if (duration > 0 && (duration < minimum || duration > maximum)) {
    warnings.push_back("时长不在推荐区间" + numbers::shortest_text(minimum) + "–" +
                       numbers::shortest_text(maximum) + "秒");
  }
  const double expected_tail = setting_number(config, "cutting", "tail_padding_seconds", 2.0);
  // Without a clip record there is no stored tail to compare, so the check is skipped and not
  // counted against the clip.
  if (!clip.empty() &&
      cutter::float_value(member_or_null(clip, "tail_padding_seconds")) + kTailTolerance <
          expected_tail) {
    warnings.push_back("结尾安全余量低于当前配置");
  }

  Json entry = Json::object();
  entry["review"] = review_path.string();
  entry["metadata"] = metadata.string();
  entry["video"] = video;
  entry["product_key"] = product_key;
  entry["duration_seconds"] = duration;
  entry["subtitle_count"] = subtitle_count;
  // Warnings do not enter here: a clip with a short tail still passes.
  entry["passed"] = errors.empty();
  entry["errors"] = errors;
  entry["warnings"] = warnings;
  return entry;
}

Json build_quality_regression_report(const fs::path& recordings_root, const Json& config) {
  const fs::path root = utils::resolve_path(recordings_root);
  Json clips = Json::array();
  int passed = 0;
  std::size_t warnings = 0;
  for (const fs::path& review_path : find_review_states(root)) {
    // Other reviews are left out of the total altogether. The inspection reads the file again and
    // tests the status itself, so a review withdrawn between the two reads is counted as failed.
    if (member_or_null(utils::read_optional_json_object(review_path), "status") != "accepted") {
      continue;
    }
    Json entry = inspect_accepted_clip(review_path, config);
    passed += entry["passed"].get<bool>() ? 1 : 0;
    warnings += entry["warnings"].size();
    clips.push_back(std::move(entry));
  }
  const auto total = static_cast<int>(clips.size());
  Json report = Json::object();
  report["schema_version"] = 1;
  report["generated_at"] = time_text::local_iso_now();
  report["recordings"] = root.string();
  report["human_accepted_samples"] = total;
  report["structural_passed"] = passed;
  report["structural_failed"] = total - passed;
  report["warnings"] = warnings;
  // The guard avoids a division by zero when nothing is accepted; 2 of 3 gives 0.6667.
  report["pass_rate"] =
      total == 0 ? 0.0 : numbers::round_decimals(static_cast<double>(passed) / total, 4);
  report["clips"] = clips;
  return report;
}

}  // namespace vosketra::quality_regression
