/*
 * Builds the JSON report on one recorded live session from session.json, pipeline.json, the
 * product record, the per-segment transcripts and analyses, the review states of the final clips
 * and the sample check. build_session_report first validates the folder, then gathers all of this
 * into one SessionFacts value. Issues, checks and product confirmation are worked out from those
 * facts alone, without touching the disk again. The overall status depends on the finished issue
 * list, so the issues have to be built before it. Missing or unusable values mostly fall back to
 * 0, empty text or a default, so a session that is still recording gets a report too.
 */
#include "review/session_report.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "review/review_state.hpp"
#include "review/session_acceptance.hpp"

namespace vosketra::session_report {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::object_or_empty;
using session_acceptance::AcceptanceDetails;
using session_acceptance::AcceptanceStatus;

// The separator of the check details: a blank, U+00B7 and a blank.
constexpr std::string_view kDot = " · ";
// Between width and height: U+00D7, the multiplication sign.
constexpr std::string_view kTimes = "×";

// Only critical makes the overall status "failed"; warning and info both lead to "attention", so
// the choice between those two matters only to readers of the issue list.
enum class Level { critical, warning, info };
enum class CheckStatus { passed, warning, failed, pending };

// The code is the fixed identifier of the issue, while the text is the Chinese sentence that also
// goes into the report's issue_text.
struct Issue {
  Level level;
  std::string code;
  std::string text;
};

// Unlike an issue, a check is present in every report, whatever its status; the detail carries the
// counts behind it.
struct Check {
  std::string key;
  std::string name;
  CheckStatus status;
  std::string detail;
};

// The names are part of the report's JSON. The info case leaves the switch, so the return after it
// also covers a value outside the enumerators.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::critical:
      return "critical";
    case Level::warning:
      return "warning";
    case Level::info:
      break;
  }
  return "info";
}

// Same pattern as level_name: pending, and a value outside the enumerators, take the return after
// the switch.
std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::passed:
      return "passed";
    case CheckStatus::warning:
      return "warning";
    case CheckStatus::failed:
      return "failed";
    case CheckStatus::pending:
      break;
  }
  return "pending";
}

// A missing key and a value that cannot be converted both give 0, so callers cannot tell them from
// a real 0. That is why source_facts and the checks test for > 0 before they treat a size as
// known.
std::int64_t whole_or_zero(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr ? numbers::to_int_truncated(*value).value_or(0) : 0;
}

double number_or_zero(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr ? numbers::to_float(*value).value_or(0.0) : 0.0;
}

// A value that is not an array counts as 0 entries rather than as an error.
std::size_t list_size(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value->size() : 0;
}

// A stream target of the configuration as configured; missing, unusable or 0 gives the
// default.
Json stream_target(const Json& config, std::string_view key, int fallback) {
  // The pointer refers into the configuration, which outlives this call; the usable value is
  // copied on return.
  const Json* value = member(object_or_empty(config, "stream"), key);
  if (value != nullptr && value->is_number() && numbers::to_float(*value).value_or(0.0) != 0.0) {
    // A configured number is returned as the Json it was, so a whole 1080 appears in the report as
    // 1080 and not as a converted double.
    return *value;
  }
  // A number written as text is accepted too: "720" gives 720.0, while "0" or text that does not
  // parse falls through to the default.
  if (value != nullptr && value->is_string()) {
    if (const auto parsed = numbers::to_float(*value); parsed && *parsed != 0.0) {
      return *parsed;
    }
  }
  return fallback;
}

// The regular files processed/segment_*/<name> (or clips/...) of the session.
std::vector<fs::path> segment_files(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> files;
  // With the error_code overloads a missing or unreadable folder gives an empty result instead of
  // an exception. An error midway ends the loop and keeps the files found so far. The order is
  // that of the directory and unspecified, which is enough for callers that only count.
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The probe has its own error code, because a failed test of one candidate stored in the
    // loop's code would end the whole scan.
    std::error_code probe;
    const fs::path candidate = it->path() / name;
    if (session_layout::is_segment_name(it->path().filename().string()) &&
        fs::is_regular_file(candidate, probe)) {
      files.push_back(candidate);
    }
  }
  return files;
}

// Holds the measured stream beside the configured targets. Each target is kept twice: as Json for
// reporting it as configured, and as a double for the comparisons.
struct SourceFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t short_side = 0;
  double fps = 0.0;
  Json preferred_short_side;
  Json preferred_fps;
  double preferred_side = 0.0;
  double preferred_rate = 0.0;
  bool meets_resolution_target = false;
  std::size_t recheck_count = 0;  // session.json's stream_checks
  Json to_json(const Json& stream) const;
};

// The result also feeds the issues and the check on source quality, so the fallback for the short
// side and the target comparison are settled here once.
SourceFacts source_facts(const Json& record, const Json& config) {
  const Json& stream = object_or_empty(record, "stream");
  SourceFacts source;
  source.recheck_count = list_size(record, "stream_checks");
  source.width = whole_or_zero(stream, "width");
  source.height = whole_or_zero(stream, "height");
  source.short_side = whole_or_zero(stream, "short_side");
  // A stored short side wins; only without one is it derived from both dimensions. For example
  // 1920 by 1080 and 1080 by 1920 both give 1080, so portrait and landscape streams are measured
  // alike. With one dimension unknown it stays 0.
  if (source.short_side == 0 && source.width > 0 && source.height > 0) {
    source.short_side = std::min(source.width, source.height);
  }
  source.fps = number_or_zero(stream, "fps");
  source.preferred_short_side = stream_target(config, "preferred_short_side", 1080);
  source.preferred_fps = stream_target(config, "preferred_fps", 25);
  source.preferred_side = numbers::to_float(source.preferred_short_side).value_or(1080.0);
  source.preferred_rate = numbers::to_float(source.preferred_fps).value_or(25.0);
  // The target itself is enough: 1080 meets 1080, 720 does not. An unknown short side of 0 never
  // meets it, whatever the target.
  source.meets_resolution_target =
      source.short_side > 0 && static_cast<double>(source.short_side) >= source.preferred_side;
  return source;
}

// Takes the stream object again because the quality diagnostic is not kept in SourceFacts; pass
// the same stream the facts were read from, or the two halves of the result describe different
// streams.
Json SourceFacts::to_json(const Json& stream) const {
  const Json& diagnostic = object_or_empty(stream, "quality_diagnostic");
  const Json* profiles = member(diagnostic, "profiles");
  const Json* verified = member(diagnostic, "verified_profile_count");
  // Missing and null both become null in the report, which keeps "no diagnostic" apart from an
  // empty text; other values are turned into text.
  auto text_or_null = [&](std::string_view key) {
    const Json* value = member(diagnostic, key);
    return value == nullptr || value->is_null() ? Json(nullptr) : Json(json_text::as_text(*value));
  };
  Json result = Json::object();
  result["width"] = width;
  result["height"] = height;
  result["short_side"] = short_side;
  result["fps"] = fps;
  result["preferred_short_side"] = preferred_short_side;
  result["preferred_fps"] = preferred_fps;
  result["meets_resolution_target"] = meets_resolution_target;
  result["diagnostic_status"] = text_or_null("status");
  result["diagnostic_message"] = text_or_null("message");
  result["checked_url_count"] = whole_or_zero(diagnostic, "checked_url_count");
  // A stored count takes precedence, even when it differs from the length of the profile list; one
  // that cannot be converted gives 0. Only when it is missing or null are the profiles counted, so
  // three profiles without a stored count give 3.
  result["verified_profile_count"] =
      verified != nullptr && !verified->is_null()
          ? Json(numbers::to_int_truncated(*verified).value_or(0))
          : Json(profiles != nullptr && profiles->is_array() ? profiles->size() : 0);
  result["profiles"] = profiles != nullptr && profiles->is_array() ? *profiles : Json::array();
  result["recheck_count"] = recheck_count;
  return result;
}

// The recorded count comes from session.json, the other five from the segment summary in
// pipeline.json, so they need not add up to recorded.
struct SegmentCounts {
  std::int64_t recorded = 0, queued = 0, processing = 0, completed = 0, no_clips = 0, failed = 0;
};

struct TranscriptCounts {
  std::int64_t total = 0, cloud = 0, local = 0;
};

// Counts the segments that have a transcript file, by the engine that produced it. A segment
// without the file is not counted at all, so the total can be lower than the number of recorded
// segments.
TranscriptCounts transcript_counts(const fs::path& session) {
  TranscriptCounts counts;
  for (const fs::path& file : segment_files(session_layout::processed_folder(session),
                                            session_layout::kTranscriptFileName)) {
    ++counts.total;
    const Json transcript = utils::read_optional_json_object(file);
    const Json* engine = member(transcript, "engine");
    // A transcript without an engine entry counts as local. With an engine object, only the exact
    // device "cloud" counts as cloud and everything else as local; an engine of another JSON type
    // adds to the total only.
    if (engine == nullptr) {
      ++counts.local;
    } else if (engine->is_object()) {
      ++(json_text::text_or(*engine, "device") == "cloud" ? counts.cloud : counts.local);
    }
  }
  return counts;
}

struct AnalysisCounts {
  std::int64_t total = 0, fallback = 0;
};

// Goes through the analysis files as transcript_counts does through the transcripts. Only the two
// named local providers count as fallback; a missing or different provider adds to the total
// alone.
AnalysisCounts analysis_counts(const fs::path& session) {
  AnalysisCounts counts;
  for (const fs::path& file : segment_files(session_layout::processed_folder(session),
                                            session_layout::kAnalysisFileName)) {
    ++counts.total;
    const Json analysis = utils::read_optional_json_object(file);
    const Json* provider = member(analysis, "provider");
    if (provider != nullptr && provider->is_string() &&
        (*provider == "local_rules" || *provider == "local_fallback")) {
      ++counts.fallback;
    }
  }
  return counts;
}

struct VideoCounts {
  std::int64_t total = 0, accepted = 0, rejected = 0, pending = 0;
};

// In cloud mode a finished rerender publishes nothing and still waits for its acceptance, so
// only an acceptance counts there.
VideoCounts video_counts(const fs::path& session, bool cloud_mode) {
  VideoCounts counts;
  for (const fs::path& record : session_acceptance::session_final_records(session)) {
    ++counts.total;
    const review::ReviewStatus status = review::review_status_of(review::read_review_state(record));
    // The order of the two branches does not matter, as a record has one status, but each record
    // may add to at most one counter: the pending count below relies on that.
    if (status == review::ReviewStatus::accepted ||
        (status == review::ReviewStatus::completed && !cloud_mode)) {
      ++counts.accepted;
    } else if (status == review::ReviewStatus::rejected) {
      ++counts.rejected;
    }
  }
  // Everything neither accepted nor rejected is pending, including a completed rerender in cloud
  // mode. With 5 clips, 2 accepted and 1 rejected, 2 are pending.
  counts.pending = std::max<std::int64_t>(0, counts.total - counts.accepted - counts.rejected);
  return counts;
}

// The key decides whether a product is known at all and the name is only shown; manual_confirmed
// is true only for the source "manual_override".
struct ProductFacts {
  std::string key;
  std::string name;
  bool manual_confirmed = false;
};

// Everything the issues, checks and readiness are decided on.
struct SessionFacts {
  std::string status;  // session.json's status, trimmed and lower case
  SourceFacts source;
  SegmentCounts segments;
  TranscriptCounts transcription;
  AnalysisCounts analysis;
  ProductFacts product;
  VideoCounts videos;
  AcceptanceDetails sampling;

  // Relies on the status being trimmed and in lower case already, as the comparison is exact.
  bool recording_incomplete() const { return status == "failed" || status == "interrupted"; }
};

std::string count_text(std::int64_t value) { return std::to_string(value); }

// The issues come out in the order of the tests, which is also their order in the report and in
// issue_text. Several can apply at once, and an empty list is what overall_status needs for
// "recording", "passed" or "pending".
std::vector<Issue> session_issues(const SessionFacts& facts) {
  std::vector<Issue> issues;
  const SourceFacts& source = facts.source;
  if (facts.recording_incomplete()) {
    issues.push_back({Level::critical, "recording_incomplete", "录制没有正常完成"});
  }
  if (facts.segments.failed > 0) {
    issues.push_back(
        {Level::critical, "segment_failed", count_text(facts.segments.failed) + "个分段处理失败"});
  }
  // An unknown short side raises no issue; the source quality check shows it as pending instead. A
  // stream of 1280 by 720 against a target of 1080 gives "源流只有1280×720，目标短边为1080".
  if (source.short_side > 0 && static_cast<double>(source.short_side) < source.preferred_side) {
    issues.push_back({Level::warning, "source_resolution",
                      "源流只有" + count_text(source.width) + std::string(kTimes) +
                          count_text(source.height) + "，目标短边为" +
                          numbers::shortest_text(source.preferred_side)});
  }
  // The comparison uses the exact rates; rounding to one decimal for the source and none for the
  // target affects the text only. A rate of 0 means unknown and is passed over.
  if (source.fps > 0 && source.fps < source.preferred_rate) {
    issues.push_back({Level::warning, "source_fps",
                      "源流只有" + numbers::fixed_text(source.fps, 1) + "fps，目标为" +
                          numbers::fixed_text(source.preferred_rate, 0) + "fps"});
  }
  if (facts.transcription.local > 0) {
    issues.push_back({Level::warning, "asr_fallback",
                      count_text(facts.transcription.local) + "个分段使用本地字幕兜底"});
  }
  if (facts.analysis.fallback > 0) {
    issues.push_back({Level::warning, "model_fallback",
                      count_text(facts.analysis.fallback) + "个分段使用本地分析兜底"});
  }
  // The two product issues exclude each other: without a key there is nothing to confirm yet, so
  // only the missing product is reported.
  if (facts.product.key.empty()) {
    issues.push_back({Level::warning, "product_unknown", "整场产品尚未确认"});
  } else if (!facts.product.manual_confirmed) {
    issues.push_back({Level::warning, "product_pending", "整场产品尚未人工确认"});
  }
  // Requires at least one completed segment, so a session whose segments all ended without a
  // usable clip is not reported as lacking videos.
  if (facts.status == "completed" && facts.videos.total == 0 && facts.segments.completed > 0) {
    issues.push_back({Level::warning, "no_final_video", "整场尚未生成可审核成片"});
  }
  if (facts.videos.pending > 0) {
    issues.push_back({Level::info, "review_pending",
                      "还有" + count_text(facts.videos.pending) + "条成片待审核"});
  }
  // The sample request needs at least one final clip, since a session without any has nothing to
  // sample. The statuses ready and passed raise no issue.
  if (facts.videos.total > 0 && facts.sampling.status == AcceptanceStatus::pending) {
    issues.push_back({Level::info, "sampling_pending",
                      "请确认" +
                          count_text(static_cast<std::int64_t>(facts.sampling.samples.size())) +
                          "条抽样视频"});
  } else if (facts.sampling.status == AcceptanceStatus::needs_changes) {
    issues.push_back({Level::warning, "sampling_needs_changes", "抽样视频中有内容需要调整"});
  }
  return issues;
}

// Issues outrank the recorded status. A session that is still recording but has no confirmed
// product reports "attention", not "recording", and a completed one passes only with no issue
// left, not even one of level info.
std::string_view overall_status(const SessionFacts& facts, const std::vector<Issue>& issues) {
  if (std::any_of(issues.begin(), issues.end(),
                  [](const Issue& issue) { return issue.level == Level::critical; })) {
    return "failed";
  }
  if (!issues.empty()) {
    return "attention";
  }
  if (facts.status == "recording") {
    return "recording";
  }
  return facts.status == "completed" ? "passed" : "pending";
}

// Returns the same seven checks in the same order for each session, so the report keeps its shape
// while work is still going on; pending stands for results not there yet.
std::vector<Check> session_checks(const SessionFacts& facts) {
  const SourceFacts& source = facts.source;
  const SegmentCounts& segments = facts.segments;
  const TranscriptCounts& transcription = facts.transcription;
  const VideoCounts& videos = facts.videos;
  std::vector<Check> checks;

  checks.push_back({"recording", "直播录制",
                    facts.status == "completed"    ? CheckStatus::passed
                    : facts.recording_incomplete() ? CheckStatus::failed
                                                   : CheckStatus::pending,
                    "已保存" + count_text(segments.recorded) + "个分段"});

  // Tested apart from the short side, because that may be stored without width and height; the
  // detail text needs both dimensions.
  const bool size_known = source.width > 0 && source.height > 0;
  checks.push_back({"source_quality", "源流清晰度",
                    source.meets_resolution_target ? CheckStatus::passed
                    : source.short_side > 0        ? CheckStatus::warning
                                                   : CheckStatus::pending,
                    size_known ? count_text(source.width) + std::string(kTimes) +
                                     count_text(source.height) + std::string(kDot) +
                                     numbers::fixed_text(source.fps, 1) + "fps"
                               : "尚未取得源流参数"});

  // Segments without a usable clip count as done: 3 completed and 1 without clips finish 4
  // recorded. Requiring recorded > 0 keeps an empty session from passing on 0 >= 0. The check
  // below tests failures first, so one failed segment outweighs this.
  const bool segments_done =
      segments.recorded > 0 && segments.completed + segments.no_clips >= segments.recorded;
  checks.push_back({"segments", "分段处理",
                    segments.failed > 0 ? CheckStatus::failed
                    : segments_done     ? CheckStatus::passed
                                        : CheckStatus::pending,
                    "完成" + count_text(segments.completed) + std::string(kDot) + "无合格片段" +
                        count_text(segments.no_clips) + std::string(kDot) + "失败" +
                        count_text(segments.failed)});

  checks.push_back({"transcription", "字幕识别",
                    transcription.total > 0 && transcription.local == 0 ? CheckStatus::passed
                    : transcription.total > 0                           ? CheckStatus::warning
                                                                        : CheckStatus::pending,
                    "云端" + count_text(transcription.cloud) + std::string(kDot) + "本地兜底" +
                        count_text(transcription.local)});

  checks.push_back({"product", "产品确认",
                    facts.product.manual_confirmed ? CheckStatus::passed
                    : !facts.product.key.empty()   ? CheckStatus::warning
                                                   : CheckStatus::pending,
                    facts.product.name.empty() ? "尚未识别" : facts.product.name});

  checks.push_back({"videos", "成片生成",
                    videos.total > 0 ? CheckStatus::passed : CheckStatus::pending,
                    "共" + count_text(videos.total) + "条成片"});

  // A rejected clip counts as reviewed, so the check passes once no clip is pending, even if all
  // were rejected. Without any clip it stays pending.
  checks.push_back(
      {"review", "人工审核",
       videos.total > 0 && videos.pending == 0 ? CheckStatus::passed : CheckStatus::pending,
       "通过" + count_text(videos.accepted) + std::string(kDot) + "淘汰" +
           count_text(videos.rejected) + std::string(kDot) + "待审" + count_text(videos.pending)});
  return checks;
}

// Tells whether the user can confirm the product from sample videos now, and if not, why. The
// first matching case wins, so the order of the tests is the priority of the reasons.
Json product_confirmation(const SessionFacts& facts) {
  auto answer = [](bool eligible, std::string_view state, std::string reason) {
    return Json{{"eligible", eligible}, {"state", state}, {"reason", std::move(reason)}};
  };
  const std::vector<session_acceptance::SampleItem>& samples = facts.sampling.samples;
  // Existing samples decide alone, before the session's status is looked at: if every video file
  // is there, confirmation is possible even while recording goes on or after a segment failed. A
  // single missing file blocks it.
  if (!samples.empty()) {
    if (std::all_of(samples.begin(), samples.end(),
                    [](const auto& sample) { return sample.video_available(); })) {
      return answer(
          true, "ready",
          "已有" + count_text(static_cast<std::int64_t>(samples.size())) + "条样片可确认");
    }
    return answer(false, "sample_unavailable", "抽样视频文件尚未就绪，请在任务队列检查处理状态");
  }
  // Work in progress comes before failure, so while segments are queued or being processed the
  // user is told to wait and not yet to retry.
  if (facts.status == "starting" || facts.status == "recording" || facts.status == "reconnecting" ||
      facts.segments.queued > 0 || facts.segments.processing > 0) {
    return answer(false, "processing", "本场仍在录制或生成样片");
  }
  if (facts.recording_incomplete() || facts.segments.failed > 0) {
    return answer(false, "failed", "本场存在处理失败的分段，请先到任务队列重试");
  }
  return answer(false, "no_samples", "本场没有生成可确认样片；无合格片段可在任务队列重新分析");
}

// A record handed in by the caller replaces the file completely. If it is not an object the result
// is an empty object, and the file is not consulted as a second choice.
Json object_or_empty_value(const std::optional<Json>& given, const fs::path& file) {
  if (!given) {
    return utils::read_optional_json_object(file);
  }
  return given->is_object() ? *given : Json::object();
}

}  // namespace

// The two optional records let a caller that already holds them skip the file reads. An invalid
// session folder ends the call with SessionAcceptanceError before anything else is read.
Json build_session_report(const fs::path& session_dir, const Json& config,
                          const std::optional<Json>& session_record,
                          const std::optional<Json>& product_record) {
  const fs::path session = session_acceptance::validated_session(session_dir, config);
  // Has to stay a named local: the stream below is a reference into it and is used again near the
  // end, when the source part of the report is written.
  const Json record =
      object_or_empty_value(session_record, session / session_layout::kSessionFileName);
  const Json product = object_or_empty_value(product_record, session / "session_product.json");
  const Json& stream = object_or_empty(record, "stream");
  const Json pipeline = utils::read_optional_json_object(session / "pipeline.json");
  const Json& summary = object_or_empty(pipeline, "segment_summary");

  SessionFacts facts;
  // Normalized once here, since every later comparison of the status expects trimmed lower case
  // text.
  facts.status = text::to_lower(text::trim(json_text::text_or(record, "status")));
  facts.source = source_facts(record, config);
  facts.segments = {.recorded = static_cast<std::int64_t>(list_size(record, "segments")),
                    .queued = whole_or_zero(summary, "queued"),
                    .processing = whole_or_zero(summary, "processing"),
                    .completed = whole_or_zero(summary, "completed"),
                    .no_clips = whole_or_zero(summary, "no_clips"),
                    .failed = whole_or_zero(summary, "failed")};
  facts.transcription = transcript_counts(session);
  facts.analysis = analysis_counts(session);
  facts.product = {.key = json_text::text_or(product, "key"),
                   .name = json_text::text_or(product, "name"),
                   .manual_confirmed = json_text::text_or(product, "source") == "manual_override"};
  // The cloud setting changes what counts as accepted, so the same review states can give
  // different counts under another configuration.
  facts.videos = video_counts(session, account_session::cloud_mode_enabled(config));
  facts.sampling = session_acceptance::session_acceptance_details(session, config);

  // Built once and used for both the overall status and the report's list, so the two cannot
  // disagree.
  const std::vector<Issue> issues = session_issues(facts);
  Json report = Json::object();
  report["checked_at"] = time_text::local_iso_now();
  report["status"] = overall_status(facts, issues);
  report["issues"] = Json::array();
  std::string issue_text;
  for (const Issue& issue : issues) {
    report["issues"].push_back(
        Json{{"level", level_name(issue.level)}, {"code", issue.code}, {"text", issue.text}});
    // Joins the texts with a full-width semicolon and no trailing one; without issues the text
    // stays empty.
    issue_text += (issue_text.empty() ? "" : "；") + issue.text;
  }
  report["checks"] = Json::array();
  for (const Check& check : session_checks(facts)) {
    report["checks"].push_back(Json{{"key", check.key},
                                    {"name", check.name},
                                    {"status", check_status_name(check.status)},
                                    {"detail", check.detail}});
  }
  report["issue_text"] = issue_text;
  report["source"] = facts.source.to_json(stream);
  const SegmentCounts& segments = facts.segments;
  report["segments"] = Json{{"recorded", segments.recorded},     {"queued", segments.queued},
                            {"processing", segments.processing}, {"completed", segments.completed},
                            {"no_clips", segments.no_clips},     {"failed", segments.failed}};
  report["transcription"] = Json{{"total", facts.transcription.total},
                                 {"cloud", facts.transcription.cloud},
                                 {"local", facts.transcription.local}};
  report["analysis"] = Json{{"total", facts.analysis.total}, {"fallback", facts.analysis.fallback}};
  report["product"] = Json{{"key", facts.product.key},
                           {"name", facts.product.name},
                           {"manual_confirmed", facts.product.manual_confirmed}};
  report["videos"] = Json{{"total", facts.videos.total},
                          {"accepted", facts.videos.accepted},
                          {"rejected", facts.videos.rejected},
                          {"pending", facts.videos.pending}};
  report["sampling"] = facts.sampling.to_json();
  report["product_confirmation"] = product_confirmation(facts);
  return report;
}

}  // namespace vosketra::session_report
