/*
 * Sends the first seconds of the best-ranked final videos to a cloud model and writes its verdict
 * into each video's quality report. A session run calls the directory run per segment folder; that
 * ranks the finals, encodes a small sample of each chosen one, adds the subtitles spoken around
 * its opening, and checks the model's answer strictly. Most failures while reviewing a clip become
 * a manual_review result, which counts as blocked. When the reviewed clips disagree, the number of
 * reviews can grow up to the wider limit of the processing mode.
 */
#include "clips/opening_review.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "capture/media_probe.hpp"
#include "clips/quality_control.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "speech/cloud_gateway.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::opening_review {
namespace {

namespace fs = std::filesystem;
using account_session::CloudGatewayError;

constexpr std::string_view kDefaultProvider = "doubao";
constexpr std::string_view kDefaultModel = "doubao-seed-2-1-pro-260628";
constexpr std::string_view kPass = "pass";
constexpr std::string_view kFailClosedPrefix = "前5秒商业钩子与音画复核未通过：";
constexpr std::chrono::seconds kSampleTimeout{90};
constexpr double kContextBefore = 2.0;
constexpr double kContextAfter = 8.0;
// Smallest gap between the highest and lowest hook score, on the 0 to 100 scale, that counts as
// disagreement between clips.
constexpr double kDisagreementSpread = 20.0;
constexpr std::size_t kReasonLength = 300;
constexpr std::size_t kUnavailableReasonLength = 500;

// Required answer fields that must be real JSON booleans; a missing one or a text such as "true"
// rejects the whole answer.
constexpr std::array<std::string_view, 3> kFindings = {"speech_complete", "audio_clear",
                                                       "visual_stable"};
// Optional scores from 0 to 100. A missing one is left out of the result, except the two that take
// over opening_score in parse_review_answer.
constexpr std::array<std::string_view, 11> kDimensions = {
    "commercial_hook_score", "benefit_clarity",      "product_visibility",  "visual_change",
    "language_impact",       "subtitle_readability", "product_consistency", "continuation_strength",
    "audiovisual_quality",   "compliance_risk",      "confidence"};

using json_text::member_or_null;

bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

// What the configuration asks of the review, clamped into the ranges the sample allows.
struct ReviewSettings {
  bool enabled = true;
  bool fail_closed = true;
  double seconds = 5.0;
  long long height = 360;
  long long crf = 30;
  std::string audio_bitrate = "48k";
  std::string model{kDefaultModel};
};

// The fallback applies when the key is absent; a value that is present is judged by flag_set,
// whatever its type.
bool setting_flag(const Json& section, std::string_view key, bool fallback) {
  const Json* value = json_text::member(section, key);
  if (value == nullptr) {
    return fallback;
  }
  return product_classifier::flag_set(*value);
}

// Absent or unconvertible numbers take the default first and are then clamped, so a height of 1080
// becomes 480 and 300.9 becomes 300. The upper bounds keep the sample small, since extract_sample
// refuses one above kMaximumSampleBytes.
ReviewSettings review_settings(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "opening_review");
  ReviewSettings settings;
  settings.enabled = setting_flag(section, "enabled", true);
  settings.fail_closed = setting_flag(section, "fail_closed", true);
  const auto number = [&](std::string_view key, double fallback) {
    const Json* value = json_text::member(section, key);
    return value == nullptr ? fallback : numbers::to_float(*value).value_or(fallback);
  };
  settings.seconds = std::clamp(number("seconds", 5.0), 0.8, 5.0);
  settings.height = std::clamp(static_cast<long long>(number("height", 360)), 240LL, 480LL);
  settings.crf = std::clamp(static_cast<long long>(number("video_crf", 30)), 24LL, 36LL);
  settings.audio_bitrate = text::trim(json_text::text_or(section, "audio_bitrate", "48k"));
  // A blank setting would reach FFmpeg as an empty -b:a argument, so it is replaced after
  // trimming.
  if (settings.audio_bitrate.empty()) {
    settings.audio_bitrate = "48k";
  }
  settings.model = json_text::text_or(section, "model", kDefaultModel);
  return settings;
}

// A model score as a whole number: numbers lose their fraction, texts must spell one.
std::optional<long long> whole_number(const Json& value) {
  if (is_number(value)) {
    return numbers::to_int_truncated(value);
  }
  if (value.is_string()) {
    const std::string digits = text::trim(value.get<std::string>());
    const std::string_view body = digits.starts_with('-') || digits.starts_with('+')
                                      ? std::string_view(digits).substr(1)
                                      : std::string_view(digits);
    // At most 17 digits are accepted, which fit a long long, so stoll cannot overflow. "+85" gives
    // 85, while the text "85.5" gives nothing although the number 85.5 gives 85.
    if (text::is_ascii_digits(body) && body.size() < 18) {
      return std::stoll(digits);
    }
  }
  return std::nullopt;
}

// A missing or unreadable score and one outside 0 to 100 throw different errors. The range is
// tested after the fraction is dropped, so 100.9 passes as 100.
long long score_of(const Json& answer, std::string_view field) {
  const auto score = whole_number(member_or_null(answer, field));
  if (!score) {
    throw OpeningReviewError("片头复核" + std::string(field) + "无效");
  }
  if (*score < 0 || *score > 100) {
    throw OpeningReviewError("片头复核" + std::string(field) + "超出范围");
  }
  return *score;
}

// Tries progressively looser readings of the answer: first without its Markdown fence, then just
// the stretch from the first to the last brace. The value returned may still be an array or a
// number, so the caller must check that it is an object.
Json parse_answer_object(std::string_view answer) {
  std::string body = text::trim(answer);
  if (body.starts_with("```")) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= body.size()) {
      const std::size_t end = body.find('\n', start);
      lines.push_back(
          body.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    // The opening fence line goes as a whole, because it can carry a language tag after the
    // backticks.
    lines.erase(lines.begin());
    // The closing fence is optional: if the last line is anything else, it stays as part of the
    // JSON.
    if (!lines.empty() && text::trim(lines.back()) == "```") {
      lines.pop_back();
    }
    body.clear();
    for (std::size_t index = 0; index < lines.size(); ++index) {
      body += (index == 0 ? "" : "\n") + lines[index];
    }
    body = text::trim(body);
  }
  try {
    return json_text::parse(body);
  } catch (const json_text::JsonSyntaxError&) {
  }
  // Copes with prose around the object: from 'Result: {"a":1} done' it keeps '{"a":1}'. Taking the
  // last closing brace keeps nested objects whole.
  const std::size_t first = body.find('{');
  const std::size_t last = body.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) {
    throw OpeningReviewError("豆包多模态返回的片头复核不是JSON");
  }
  try {
    return json_text::parse(std::string_view(body).substr(first, last - first + 1));
  } catch (const json_text::JsonSyntaxError&) {
    throw OpeningReviewError("豆包多模态返回的片头复核JSON无效");
  }
}

// Digs out choices[0].message.content of the reply's response. A response that is no object, a
// missing content and an empty or non-text content each throw their own message, which ends up as
// the reason in the clip's report.
std::string answer_text(const Json& reply) {
  const Json& response = member_or_null(reply, "response");
  if (!response.is_object()) {
    throw OpeningReviewError("云端片头复核响应格式无效");
  }
  const Json& choices = member_or_null(response, "choices");
  // Stays null when choices is empty or not an array, or when the message has no content, which is
  // how missing text is told apart from empty text.
  const Json* content = nullptr;
  if (choices.is_array() && !choices.empty()) {
    content = json_text::member(member_or_null(choices.front(), "message"), "content");
  }
  if (content == nullptr) {
    throw OpeningReviewError("豆包多模态响应中没有文本结果");
  }
  if (!content->is_string() || text::trim(content->get<std::string>()).empty()) {
    throw OpeningReviewError("豆包多模态返回了空结果");
  }
  return text::trim(content->get<std::string>());
}

struct TranscriptContext {
  std::string text;
  std::string task_id;
};

// Finds which transcript the clip opens in and at what second, then collects the nearby lines. The
// analysis path and the clip's start are defaults; the first source range can replace either one
// independently, because a clip may open with material from another transcript.
TranscriptContext transcript_context(const Json& analysis, const Json& clip) {
  std::string transcript_path = json_text::text_or(analysis, "source_transcript");
  double opening = numbers::to_float(member_or_null(clip, "start")).value_or(0.0);
  const Json& ranges = member_or_null(clip, "source_ranges");
  if (ranges.is_array() && !ranges.empty() && ranges.front().is_object()) {
    const Json& first = ranges.front();
    const Json& provenance = member_or_null(first, "provenance");
    const Json& range_transcript = member_or_null(provenance, "transcript_path");
    if (range_transcript.is_string() && !range_transcript.get<std::string>().empty()) {
      transcript_path = range_transcript.get<std::string>();
    }
    if (is_number(member_or_null(first, "source_start"))) {
      opening = member_or_null(first, "source_start").get<double>();
    }
  }
  if (transcript_path.empty()) {
    throw OpeningReviewError("分析结果缺少原字幕路径");
  }
  const Json transcript =
      quality_control::read_record<OpeningReviewError>(transcript_path, "原字幕");
  TranscriptContext context;
  // The gateway call needs this id, so a transcript without one fails here, before any sample is
  // encoded.
  context.task_id = text::trim(json_text::as_text(member_or_null(transcript, "cloud_ai_task_id")));
  if (context.task_id.empty()) {
    throw OpeningReviewError("原字幕缺少云端AI任务编号");
  }
  const Json& segments = member_or_null(transcript, "segments");
  // The conditional yields a temporary that the loop keeps alive. A missing or malformed segment
  // list runs no turns and ends in the error for missing subtitles below.
  for (const Json& segment : segments.is_array() ? segments : Json::array()) {
    const double start = numbers::to_float(member_or_null(segment, "start")).value_or(0.0);
    const double end = numbers::to_float(member_or_null(segment, "end")).value_or(0.0);
    const std::string line = text::trim(json_text::as_text(member_or_null(segment, "text")));
    // Keeps lines that overlap the window, even partly. With the opening at 100.0, a line from
    // 97.0 to 98.5 stays, while one ending exactly at 98.0 or starting at 108.0 is skipped.
    if (end <= opening - kContextBefore || start >= opening + kContextAfter || line.empty()) {
      continue;
    }
    // Each line carries its own times in transcript seconds, such as "[98.500-101.250] ...", with
    // line breaks between lines but none at the end.
    context.text +=
        (context.text.empty() ? "" : "\n") +
        ("[" + numbers::fixed_text(start, 3) + "-" + numbers::fixed_text(end, 3) + "] " + line);
  }
  if (context.text.empty()) {
    throw OpeningReviewError("片头附近没有可用字幕");
  }
  return context;
}

// Encodes the opening seconds of the video into a small file at `sample`. Every failure it
// detects, from a missing program to an oversized file, is thrown as OpeningReviewError, so
// review_clip needs no handling of its own.
void extract_sample(const fs::path& video, const fs::path& sample, const ReviewSettings& settings) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  if (!ffmpeg) {
    throw OpeningReviewError("无法生成片头复核样本：未找到命令 ffmpeg");
  }
  auto options = utils::subprocess_no_window_kwargs();
  // Both stream maps are mandatory, so FFmpeg fails on a video without sound instead of producing
  // a silent sample. The scale width of -2 keeps the aspect ratio and gives an even width, which
  // yuv420p with libx264 requires. Twelve frames per second help to keep the file small.
  options.argv = {ffmpeg->string(),
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-i",
                  video.string(),
                  "-t",
                  numbers::fixed_text(settings.seconds, 3),
                  "-map",
                  "0:v:0",
                  "-map",
                  "0:a:0",
                  "-vf",
                  "scale=-2:" + std::to_string(settings.height),
                  "-r",
                  "12",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-crf",
                  std::to_string(settings.crf),
                  "-pix_fmt",
                  "yuv420p",
                  "-c:a",
                  "aac",
                  "-b:a",
                  settings.audio_bitrate,
                  "-movflags",
                  "+faststart",
                  sample.string()};
  platform::CaptureResult result;
  try {
    result = platform::run_capture(std::move(options), kSampleTimeout);
  } catch (const std::exception& error) {
    throw OpeningReviewError(std::string("无法生成片头复核样本：") + error.what());
  }
  // Tested before the exit status, so a stopped run is reported as a timeout and not as an
  // ordinary FFmpeg failure.
  if (result.timed_out) {
    throw OpeningReviewError("无法生成片头复核样本：FFmpeg超过" +
                             std::to_string(kSampleTimeout.count()) + "秒未结束");
  }
  std::error_code error;
  // Exit status 0 is not enough: the sample must also exist as a regular file. The error_code
  // overload makes a failed lookup count as missing instead of throwing.
  if (result.exit_status != 0 || !fs::is_regular_file(sample, error)) {
    // FFmpeg's output names the files it read: it goes into reports and logs only masked.
    std::string message = text::trim(result.standard_error);
    if (message.empty()) {
      message = text::trim(result.standard_output);
    }
    message = message.empty() ? "FFmpeg失败" : media_probe::sanitize_process_detail(message);
    throw OpeningReviewError("生成片头复核样本失败：" + message);
  }
  // If the size cannot be read, file_size returns the largest possible value, so the sample is
  // refused here as well.
  if (fs::file_size(sample, error) > kMaximumSampleBytes) {
    throw OpeningReviewError("片头复核样本超过2.5MB安全上限");
  }
}

// Reviews one final. The record, the clip metadata and the transcript are checked before the
// encoding and the cloud call, so incomplete input costs neither.
Json review_clip(const Json& record, const Json& analysis, const ReviewSettings& settings,
                 cloud_gateway::CloudGateway& gateway) {
  const Json& source_metadata = member_or_null(record, "source_metadata");
  if (!source_metadata.is_string()) {
    throw OpeningReviewError("最终成片缺少切片元数据");
  }
  const Json& output_video = member_or_null(record, "output_video");
  if (!output_video.is_string()) {
    throw OpeningReviewError("最终成片缺少视频路径");
  }
  const Json clip = quality_control::read_record<OpeningReviewError>(
      source_metadata.get<std::string>(), "切片元数据");
  const TranscriptContext context = transcript_context(analysis, clip);
  Json reply;
  {
    // The folder object must outlive the gateway call, which is given the sample's path; the block
    // ends its life as soon as the reply is in.
    const platform::TemporaryFolder folder(kSampleFolderPrefix);
    const fs::path sample = folder.path() / kSampleFileName;
    extract_sample(output_video.get<std::string>(), sample, settings);
    reply = gateway.opening_review(sample, context.text, context.task_id);
  }
  // The parsed result holds just the fields that parse_review_answer copies, so the provider,
  // model and sample details added below come from the gateway's reply and not from the model's
  // own text.
  Json result = parse_review_answer(answer_text(reply));
  result["provider"] = json_text::text_or(reply, "provider", kDefaultProvider);
  result["model"] = json_text::text_or(reply, "model", kDefaultModel);
  const Json& duration = member_or_null(reply, "duration_seconds");
  // A duration of the wrong type is stored as null, as is the digest below, so both keys are
  // present in every successful result.
  result["sample_duration_seconds"] = is_number(duration) ? duration : Json(nullptr);
  const Json& digest = member_or_null(reply, "video_sha256");
  result["sample_sha256"] = digest.is_string() ? digest : Json(nullptr);
  return result;
}

// Stands in for a verdict when the review could not be carried out. Its decision is not "pass", so
// the clip counts as blocked and, with fail_closed set, its quality report fails. The model is the
// configured one, as there is no reply to name another.
Json unavailable_result(const std::string& message, const ReviewSettings& settings) {
  Json result = Json::object();
  result["status"] = "unavailable";
  result["decision"] = "manual_review";
  result["reason"] = text::cut(message, kUnavailableReasonLength);
  result["provider"] = std::string(kDefaultProvider);
  result["model"] = settings.model;
  return result;
}

// A final's rank: its clip record's score, capped by an independent review's score; -1
// when either record cannot be read or a score is no number.
double rank_of(const fs::path& final_path) {
  try {
    const Json record = json_text::read_file(final_path);
    const Json& source = member_or_null(record, "source_metadata");
    if (!record.is_object() || !source.is_string()) {
      return -1.0;
    }
    const Json clip = json_text::read_file(source.get<std::string>());
    const Json& score = member_or_null(clip, "score");
    // A null score ranks as 0, still ahead of the -1 given to unreadable records; a score that is
    // present but not convertible gives -1.
    const auto rank = score.is_null() ? std::optional<double>(0.0) : numbers::to_float(score);
    if (!clip.is_object() || !rank) {
      return -1.0;
    }
    const Json& review = member_or_null(clip, "independent_review");
    const Json& review_score = member_or_null(review, "score");
    if (!review.is_object() || review_score.is_null()) {
      return *rank;
    }
    const auto capped = numbers::to_float(review_score);
    // The lower score wins: 90 with an independent score of 75 ranks as 75. A review without a
    // score leaves 90, and an unreadable review score gives -1.
    return capped ? std::min(*rank, *capped) : -1.0;
  } catch (const std::exception&) {
    return -1.0;
  }
}

// Prefers the commercial hook score, then the opening score. An unavailable result has neither and
// counts as 0.
double hook_score(const Json& result) {
  for (const std::string_view key : {"commercial_hook_score", "opening_score"}) {
    if (is_number(member_or_null(result, key))) {
      return member_or_null(result, key).get<double>();
    }
  }
  return 0.0;
}

// Clips disagree when their decisions differ or their hook scores lie at least 20 apart: 62 and 82
// do, 63 and 82 with the same decision do not. A single result cannot disagree.
bool results_disagree(const std::vector<Json>& results) {
  std::vector<std::string> decisions;
  double lowest = 0.0;
  double highest = 0.0;
  for (std::size_t index = 0; index < results.size(); ++index) {
    const std::string decision = json_text::as_text(member_or_null(results[index], "decision"));
    if (std::find(decisions.begin(), decisions.end(), decision) == decisions.end()) {
      decisions.push_back(decision);
    }
    const double score = hook_score(results[index]);
    // The first score seeds both bounds; starting from the initial 0.0 would make a lone high
    // score look like a wide spread.
    lowest = index == 0 ? score : std::min(lowest, score);
    highest = index == 0 ? score : std::max(highest, score);
  }
  return decisions.size() > 1 || (results.size() >= 2 && highest - lowest >= kDisagreementSpread);
}

// Stores the result in the clip's existing quality report. Only a decision other than "pass" under
// fail_closed changes the status and errors; a pass leaves both as they were read, so it does not
// lift a failure found by another check.
void write_into_report(const fs::path& final_path, const Json& result,
                       const ReviewSettings& settings) {
  const fs::path report_path = quality_control::qc_path_for_metadata(final_path);
  Json report = quality_control::read_record<OpeningReviewError>(report_path, "成片质检报告");
  report["opening_review"] = result;
  const std::string decision = json_text::as_text(member_or_null(result, "decision"));
  if (decision != kPass && settings.fail_closed) {
    report["status"] = quality_control::report_status_text(quality_control::ReportStatus::failed);
    // This is a copy, so it has to be put back into the report after the change. Anything but an
    // array is replaced by an empty one.
    Json errors = member_or_null(report, "errors");
    if (!errors.is_array()) {
      errors = Json::array();
    }
    std::string why = json_text::text_or(result, "reason", decision);
    if (why.empty()) {
      why = "未知原因";
    }
    const std::string message = std::string(kFailClosedPrefix) + why;
    // Repeating the review with the same reason does not add the same error twice.
    if (std::find(errors.begin(), errors.end(), Json(message)) == errors.end()) {
      errors.push_back(message);
    }
    report["errors"] = errors;
  }
  // The report is written before the change is announced, so whoever reacts to the announcement
  // can already read the new state.
  utils::write_json(report_path, report);
  tree_changes::announce_clip_change(final_path);
}

// An absent limit becomes the floor, and a configured one cannot go below it: with floor 1,
// nothing gives 1, 0 gives 1 and 3 gives 3.
int mode_limit(const std::optional<int>& value, int floor) {
  return std::max(floor, value.value_or(floor));
}

}  // namespace

// Builds a fresh object from the known fields of the model's answer and throws OpeningReviewError
// at the first required field that is missing or wrong. Unknown fields are dropped, so the model
// cannot add keys of its own to a report.
Json parse_review_answer(std::string_view answer) {
  const Json parsed = parse_answer_object(answer);
  if (!parsed.is_object()) {
    throw OpeningReviewError("片头复核结果必须是JSON对象");
  }
  // Case and outer white space are forgiven, so " PASS " counts as pass; any other wording is an
  // error rather than a guess.
  const std::string decision =
      text::to_lower(text::trim(json_text::as_text(member_or_null(parsed, "decision"))));
  if (decision != "pass" && decision != "reject" && decision != "manual_review") {
    throw OpeningReviewError("片头复核decision无效");
  }
  Json result = Json::object();
  result["status"] = decision == kPass ? "passed" : decision;
  result["decision"] = decision;
  const long long opening_score = score_of(parsed, "opening_score");
  result["opening_score"] = opening_score;
  for (const std::string_view field : kFindings) {
    const Json& value = member_or_null(parsed, field);
    if (!value.is_boolean()) {
      throw OpeningReviewError("片头复核" + std::string(field) + "无效");
    }
    result[std::string(field)] = value;
  }
  for (const std::string_view field : kDimensions) {
    // Missing and null are treated alike. With an opening_score of 80 and no
    // commercial_hook_score, the latter becomes 80, while a missing benefit_clarity stays absent.
    // A score that is present but invalid throws and does not fall back.
    if (!member_or_null(parsed, field).is_null()) {
      result[std::string(field)] = score_of(parsed, field);
    } else if (field == "commercial_hook_score" || field == "audiovisual_quality") {
      result[std::string(field)] = opening_score;
    }
  }
  result["reason"] =
      text::cut(text::trim(json_text::as_text(member_or_null(parsed, "reason"))), kReasonLength);
  return result;
}

// Reviews the finals of one folder in rank order up to the mode's limit and returns a summary with
// an entry for each final, reviewed or not. The summary of a disabled review has just a status and
// the total.
Json opening_review_directory(const fs::path& clips_dir, const fs::path& analysis_path,
                              const Json& config, const logging::Logger& logger) {
  const auto finals = quality_control::find_final_metadata(clips_dir);
  const ReviewSettings settings = review_settings(config);
  // Leaves before the analysis is read, so a disabled review works without an analysis file.
  if (!settings.enabled) {
    return Json{{"status", "disabled"}, {"total_videos", finals.size()}};
  }
  const Json analysis = quality_control::read_record<OpeningReviewError>(analysis_path, "分析结果");

  std::vector<std::pair<double, fs::path>> ranked;
  for (const fs::path& final_path : finals) {
    ranked.emplace_back(rank_of(final_path), final_path);
  }
  // Highest rank first. The stable sort keeps finals of equal rank in the order they were found,
  // and those with rank -1 come last.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });

  const std::string mode = video_preferences::processing_mode(config);
  // Every id that processing_mode can return needs a row in MODE_OPTIONS, because the row found
  // here is dereferenced directly.
  const auto option =
      std::find_if(video_preferences::MODE_OPTIONS.begin(), video_preferences::MODE_OPTIONS.end(),
                   [&](const auto& row) { return row.id == mode; });
  std::size_t limit = static_cast<std::size_t>(mode_limit(option->multimodal_top_n, 1));
  // The fallback limit is never below the normal one: limits of 2 and 5 give 2 and 5, while a
  // missing fallback gives 2 and 2, which rules out widening.
  const auto widened = static_cast<std::size_t>(
      mode_limit(option->multimodal_fallback_top_n.value_or(static_cast<int>(limit)),
                 static_cast<int>(limit)));

  cloud_gateway::CloudGateway gateway(config);
  std::vector<Json> reviewed;
  Json results = Json::array();
  int passed = 0;
  int blocked = 0;
  // The limit is tested anew on each turn because the end of the loop body may raise it.
  for (std::size_t position = 0; position < ranked.size() && position < limit; ++position) {
    const fs::path& final_path = ranked[position].second;
    // Read outside the try block: a final whose own record cannot be read ends the run for the
    // folder instead of becoming an unavailable result.
    const Json record =
        quality_control::read_record<OpeningReviewError>(final_path, "最终成片元数据");
    Json result;
    // The listed errors turn into a manual_review result and the loop goes on to the next clip;
    // exceptions of other types leave the function.
    try {
      result = review_clip(record, analysis, settings, gateway);
    } catch (const OpeningReviewError& error) {
      result = unavailable_result(error.what(), settings);
    } catch (const CloudGatewayError& error) {
      result = unavailable_result(error.what(), settings);
    } catch (const platform::PlatformError& error) {
      result = unavailable_result(error.what(), settings);
    } catch (const ValueError& error) {
      result = unavailable_result(error.what(), settings);
    } catch (const std::system_error& error) {
      result = unavailable_result(error.what(), settings);
    }
    // Each verdict is saved before the next clip starts, so finished reviews stay on disk if a
    // later one throws.
    write_into_report(final_path, result, settings);

    Json entry = Json::object();
    entry["metadata"] = final_path.string();
    entry.update(result);
    results.push_back(entry);
    reviewed.push_back(result);
    const bool pass = json_text::as_text(result["decision"]) == kPass;
    (pass ? passed : blocked) += 1;
    if (logger) {
      logger->log(pass ? spdlog::level::info : spdlog::level::warn,
                  "前5秒商业钩子与音画复核{}：{} | {}", pass ? "通过" : "拦截",
                  final_path.filename().string(), json_text::text_or(result, "reason"));
    }
    // Runs once the planned reviews are done. With limit 2, widened 5 and 4 finals, two differing
    // results raise the limit to 4 and the loop continues. A repeat at the new limit changes
    // nothing, as the value is already at its maximum.
    if (position + 1 == limit && widened > limit && results_disagree(reviewed)) {
      limit = std::min(widened, ranked.size());
    }
  }
  // Finals beyond the limit are listed as not checked. Their quality reports are not touched and
  // they count as neither passed nor blocked.
  for (std::size_t position = reviewed.size(); position < ranked.size(); ++position) {
    results.push_back(Json{{"metadata", ranked[position].second.string()},
                           {"status", "not_checked_budget"},
                           {"decision", "not_checked"},
                           {"reason", "仅对综合排序Top N执行多模态检查，避免重复计费"}});
  }
  Json summary = Json::object();
  // Blocked covers rejected, manual_review and unavailable results alike. A folder without finals
  // ends as completed with zero counts.
  summary["status"] = blocked == 0 ? "completed" : "completed_with_blocks";
  summary["total_videos"] = finals.size();
  summary["reviewed_videos"] = reviewed.size();
  summary["skipped_videos"] = ranked.size() - reviewed.size();
  summary["passed_videos"] = passed;
  summary["blocked_videos"] = blocked;
  summary["results"] = results;
  return summary;
}

// Runs the directory review for each final segment folder in turn and adds up the counts. An
// exception from one folder ends the session run, but reports already written for earlier folders
// remain.
Json opening_review_session(const fs::path& session_dir, const Json& config,
                            const logging::Logger& logger) {
  const auto folders = quality_control::find_final_segment_dirs(session_dir);
  if (folders.empty()) {
    throw OpeningReviewError("会话中没有可复核的最终成片");
  }
  Json segments = Json::array();
  long long total = 0;
  long long passed = 0;
  long long blocked = 0;
  for (const fs::path& folder : folders) {
    // The analysis belongs to the processed folder with the same name as the folder of finals, so
    // the two names must match.
    const fs::path analysis =
        session_layout::processed_folder(session_dir, folder.filename().string()) /
        session_layout::kAnalysisFileName;
    Json summary = opening_review_directory(folder, analysis, config, logger);
    // The defaults matter for a disabled review, whose summary has no passed or blocked count: its
    // videos still add to the total, and the session ends as completed.
    total += summary.value("total_videos", 0LL);
    passed += summary.value("passed_videos", 0LL);
    blocked += summary.value("blocked_videos", 0LL);
    // The summary is moved away here, so its counts have to be read before this line.
    segments.push_back(std::move(summary));
  }
  Json session = Json::object();
  session["status"] = blocked == 0 ? "completed" : "completed_with_blocks";
  session["total_videos"] = total;
  session["passed_videos"] = passed;
  session["blocked_videos"] = blocked;
  session["segments"] = segments;
  return session;
}

}  // namespace vosketra::opening_review
