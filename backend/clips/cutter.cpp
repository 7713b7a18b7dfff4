/*
 * Turns a finished analysis into clips: a subtitle file and a JSON record each, plus the video
 * when it is encoded here and not left to the final render. cut_session finds the segment jobs and
 * passes them to cut_one_analysis, which validates the candidates, moves their ends, settles the
 * encoder and writes the manifest. Candidates are JSON objects that each step enriches, so the
 * order matters: validation, sentence extension, tail padding, then subtitles and record. Clips
 * built from source ranges skip the end adjustments and are only prepared. A clip that fails stops
 * the run.
 */
#include "clips/cutter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "clips/process_leftovers.hpp"
#include "config/clip_duration.hpp"
#include "config/session_layout.hpp"
#include "config/source_ranges.hpp"
#include "config/step_manifest.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::cutter {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAnalysisLabel = "分析结果";
constexpr std::string_view kTranscriptLabel = "字幕文件";
constexpr std::string_view kRecordLabel = "切片元数据";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kUnknownProduct = "unknown";
constexpr std::string_view kUnknownProductName = "未知产品";
constexpr std::string_view kDeferredSinglePass = "deferred_single_pass";
constexpr std::string_view kDeferredMultiSource = "deferred_multi_source";
constexpr double kSourceEndTolerance = 0.5;
// A transcript line that ends this little before the model's end still counts as the line the clip
// ends on: for an end of 40.0, a line ending at 39.9 is looked at and one ending at 39.8 is
// skipped.
constexpr double kLineBeforeModelEnd = 0.15;
constexpr auto kChflagsTimeout = std::chrono::seconds(10);
const std::string kRule(55, '=');

// Kept as code points because the full-width marks take several bytes in UTF-8, so the last byte
// of a text could not identify them.
const std::u32string kSentenceEndPunctuation = U"。！？!?；;…";
const std::vector<std::string> kCompletionEndings = {
    "对不对", "是不是", "明白吧", "知道吧", "看到了吗", "听懂了吗", "就行", "就好了",
    "没问题", "可以的", "可以了", "对吧",   "好吧",     "行吧",     "了",   "的",
    "吧",     "吗",     "呢",     "啊",     "呀",       "哦"};
const std::vector<std::string> kContinuationEndings = {
    "但是", "不过", "所以", "因为", "然后", "而且", "如果", "就是", "这个",
    "那个", "我们", "你们", "他们", "还有", "以及", "或者", "跟",   "和",
    "把",   "给",   "让",   "要",   "会",   "能",   "在"};

// Three decimals are whole milliseconds, the resolution of SRT timestamps.
double round3(double value) { return numbers::round_decimals(value, 3); }

using time_text::now_stamp;
using time_text::Stamp;

using json_text::member_or;

using clip_settings::ClipSettings;

bool ends_with_any(const std::string& text, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](const std::string& ending) { return text.ends_with(ending); });
}

// Decides from the end of the collected speech alone. Closing punctuation settles it; otherwise
// the text must end with a completion word and not with a continuation word. Text that matches
// neither list counts as unfinished, so the caller goes on to the next line.
bool looks_complete(const std::string& collected) {
  const std::string trimmed = text::trim(collected);
  if (trimmed.empty()) {
    return false;
  }
  const std::u32string code_points = text::to_code_points(trimmed);
  if (kSentenceEndPunctuation.find(code_points.back()) != std::u32string::npos) {
    return true;
  }
  // "就是" or "然后" at the end means more is coming, whatever else the text ends with.
  return !ends_with_any(trimmed, kContinuationEndings) &&
         ends_with_any(trimmed, kCompletionEndings);
}

// The candidate's id, or its position when the id is missing, 0 or unreadable.
std::int64_t candidate_id(const Json& candidate, std::size_t position) {
  // The validators count positions from 1, so a third clip without an id becomes 3.
  const std::int64_t id = int_value(member_or(candidate, "id", Json()));
  return id != 0 ? id : static_cast<std::int64_t>(position);
}

// The product fields every record carries, from the analysis.
void apply_product_fields(Json& candidate, const Json& analysis) {
  const Json key = member_or(analysis, "product_key", Json());
  const Json name = member_or(analysis, "product_name", Json());
  candidate["product_key"] = key.is_null() ? Json(kUnknownProduct) : key;
  candidate["product_name"] = name.is_null() ? Json(kUnknownProductName) : name;
  // Anything but an object is replaced by the cautious entry, whose approval_safe is false.
  const Json resolution = member_or(analysis, "product_resolution", Json());
  candidate["product_resolution"] =
      resolution.is_object() ? resolution : Json{{"mode", "model_only"}, {"approval_safe", false}};
}

// The fields a record copies from its candidate, in the record's order.
void copy_candidate_fields(Json& record, const Json& candidate, std::string_view encoder) {
  record["score"] = member_or(candidate, "score", nullptr);
  record["independent_review"] = member_or(candidate, "independent_review", nullptr);
  record["types"] = member_or(candidate, "types", Json::array());
  record["recommended_use"] = member_or(candidate, "recommended_use", nullptr);
  record["product_key"] = member_or(candidate, "product_key", kUnknownProduct);
  record["product_name"] = member_or(candidate, "product_name", kUnknownProductName);
  record["product_resolution"] = member_or(candidate, "product_resolution",
                                           Json{{"mode", "model_only"}, {"approval_safe", false}});
  record["title"] = member_or(candidate, "title", nullptr);
  record["summary"] = member_or(candidate, "summary", nullptr);
  record["reason"] = member_or(candidate, "reason", nullptr);
  record["risk_flags"] = member_or(candidate, "risk_flags", Json::array());
  // What was asked for; the callers set `encoder` separately, to the one that did the work or to a
  // deferred marker.
  record["requested_encoder"] = std::string(encoder);
}

void write_srt(const fs::path& path, const std::vector<Cue>& cues,
               const clip_settings::RenderSettings& rendering) {
  utils::atomic_write_text(path, subtitles_to_srt(cues, subtitle_display_settings(rendering)));
}

// A completed record is reused unless forced; `reusable` decides what "still valid" means.
template <class Reusable>
std::optional<Json> reusable_record(const fs::path& record_path, bool force, Reusable reusable) {
  std::error_code error;
  if (force || !fs::exists(record_path, error)) {
    return std::nullopt;
  }
  Json existing = read_document(record_path, kRecordLabel);
  // A record left at "processing" by a killed run or at "failed" by an earlier one does not pass,
  // so its clip is made again.
  if (existing.value("status", Json()) == "completed" && reusable(existing)) {
    return existing;
  }
  return std::nullopt;
}

using logging::log_info;

// Some systems hide files that were written through a temporary name: runs `chflags
// nohidden` where that program exists. Best effort; never throws.
void make_visible(const fs::path& file) {
  const auto chflags = platform::find_program("chflags");
  if (!chflags) {
    return;
  }
  try {
    auto options = utils::subprocess_no_window_kwargs();
    options.argv = {chflags->string(), "nohidden", file.string()};
    platform::run_capture(std::move(options), kChflagsTimeout);
  } catch (const std::exception&) {
  }
}

}  // namespace

void move_checked_output(const fs::path& temporary, const fs::path& target, MediaInfo& info) {
  move_checked_output(temporary, target, info,
                      HeldMove{[&] { fs::rename(temporary, target); }, target});
}

// `held.move` does the moving and `held.reached` says where the file then stands, while `target`
// is the name that goes into the info. The two can differ, so the steps that touch the file use
// `reached`. When the move throws, `info` keeps its old path and name.
void move_checked_output(const fs::path& temporary, const fs::path& target, MediaInfo& info,
                         const HeldMove& held) {
  // Whoever reads the file next (the final render of a cut, the quality check of a final)
  // finds the check's probe instead of starting ffprobe on the same bytes again.
  media_probe::move_keeping_probe(temporary, held.reached, held.move);
  make_visible(held.reached);
  // Records name the file readers will open, not the temporary one it was checked as.
  info.path = utils::resolve_path(target);
  info.name = target.filename().string();
}

// Checks the clips of a single-source analysis and returns copies with rounded times and settled
// ids. One bad clip refuses the whole analysis, so nothing is cut from a list that is partly
// wrong. An empty clips array passes and gives an empty result, which cut_one_analysis refuses.
std::vector<Json> validate_analysis(const Json& analysis, double source_duration,
                                    const ClipSettings& settings) {
  if (analysis.value("status", Json()) != "completed") {
    throw CutterError("analysis.json尚未完成分析");
  }
  const Json clips = member_or(analysis, "clips", Json());
  if (!clips.is_array()) {
    throw CutterError("analysis.json缺少clips数组");
  }
  const clip_duration::DurationBounds& core = settings.core_duration;
  std::vector<Json> candidates;
  std::size_t index = 0;
  for (const Json& clip : clips) {
    ++index;
    if (!clip.is_object()) {
      throw CutterError(fmt::format("第{}条剪辑不是JSON对象", index));
    }
    const double start = float_value(member_or(clip, "start", Json()));
    const double end = float_value(member_or(clip, "end", Json()));
    if (start < 0.0 || end <= start) {
      throw CutterError(fmt::format("第{}条剪辑时间无效：{}-{}", index, numbers::repr_text(start),
                                    numbers::repr_text(end)));
    }
    if (start >= source_duration) {
      throw CutterError(fmt::format("第{}条剪辑起点{:.3f}秒超过原视频时长{:.3f}秒", index, start,
                                    source_duration));
    }
    if (end > source_duration + kSourceEndTolerance) {
      throw CutterError(
          fmt::format("第{}条剪辑终点{:.3f}秒超过原视频时长{:.3f}秒；请确认字幕和原片是否匹配",
                      index, end, source_duration));
    }
    // The length is judged by the core bounds as the analysis gave it; the sentence extension and
    // the padding come later and answer to the final maximum.
    const double duration = end - start;
    if (duration < core.minimum || duration > core.maximum) {
      throw CutterError(fmt::format("第{}条剪辑时长{:.3f}秒不在{}–{}秒核心范围内", index, duration,
                                    numbers::shortest_text(core.minimum),
                                    numbers::shortest_text(core.maximum)));
    }
    Json normalized = clip;
    normalized["start"] = round3(start);
    normalized["end"] = round3(std::min(end, source_duration));
    // Taken from the rounded times so that the three fields agree: 1.0004 to 31.0006 is stored as
    // 1.0 and 31.001 with a duration of 30.001, not the 30.0 that the raw difference would round
    // to.
    normalized["duration"] =
        round3(normalized["end"].get<double>() - normalized["start"].get<double>());
    normalized["id"] = candidate_id(clip, index);
    candidates.push_back(std::move(normalized));
  }
  return candidates;
}

// The counterpart of validate_analysis for clips assembled from source ranges. The ranges hold the
// positions in the recordings, while the clip gets a timeline of its own that starts at 0. Here
// too the first fault refuses the whole list.
std::vector<Json> validate_source_range_analysis(const Json& analysis,
                                                 const ClipSettings& settings) {
  if (analysis.value("status", Json()) != "completed") {
    throw CutterError("analysis.json尚未完成分析");
  }
  const Json clips = member_or(analysis, "clips", Json());
  if (!clips.is_array()) {
    throw CutterError("analysis.json缺少clips数组");
  }
  // The final bounds apply at once, since no extension or padding follows for these clips.
  const clip_duration::DurationBounds& bounds = settings.final_duration;
  source_ranges::NormalizeOptions options;
  const Json recording = member_or(analysis, "recording_id", "");
  const Json product = member_or(analysis, "product_key", kUnknownProduct);
  options.default_recording_id = recording.is_null() ? "" : json_text::as_text(recording);
  options.default_product_id =
      product.is_null() ? std::string(kUnknownProduct) : json_text::as_text(product);
  std::vector<Json> candidates;
  std::size_t index = 0;
  for (const Json& clip : clips) {
    ++index;
    if (!clip.is_object()) {
      throw CutterError(fmt::format("第{}条剪辑不是JSON对象", index));
    }
    // A single clip with ranges sends the whole analysis here, so a clip without them is refused
    // rather than read as an ordinary start and end.
    if (!member_or(clip, "source_ranges", Json()).is_array()) {
      throw CutterError(fmt::format("第{}条高质量剪辑缺少source_ranges", index));
    }
    Json ranges;
    try {
      ranges = source_ranges::normalize_source_ranges(clip["source_ranges"], options);
    } catch (const source_ranges::SourceRangeError& refusal) {
      throw CutterError(fmt::format("第{}条source_ranges无效：{}", index, refusal.what()));
    }
    double duration = 0.0;
    std::size_t range_index = 0;
    for (const Json& range : ranges) {
      ++range_index;
      // Each range is checked against its own recording, since the ranges of one clip may come
      // from different files.
      const MediaInfo media = probe_media(range["provenance"]["source_path"].get<std::string>());
      if (range["source_end"].get<double>() > media.duration_seconds + kSourceEndTolerance) {
        throw CutterError(fmt::format("第{}条的第{}个来源终点超出原片时长", index, range_index));
      }
      // The clip lasts until the latest output_end, whatever the order of the ranges: ends of 12.5
      // and 31.2 give 31.2, not their sum.
      duration = std::max(duration, range["output_end"].get<double>());
    }
    if (duration < bounds.minimum || duration > bounds.maximum) {
      throw CutterError(fmt::format("第{}条混剪时长{:.3f}秒不在{}–{}秒范围内", index, duration,
                                    numbers::shortest_text(bounds.minimum),
                                    numbers::shortest_text(bounds.maximum)));
    }
    Json normalized = clip;
    const double rounded = round3(duration);
    normalized["id"] = candidate_id(clip, index);
    normalized["start"] = 0.0;
    normalized["end"] = rounded;
    normalized["duration"] = rounded;
    normalized["core_duration"] = rounded;
    normalized["analysis_end"] = rounded;
    normalized["tail_padding_seconds"] = 0.0;
    // Must come before the next statement, which moves the content out of `ranges`.
    normalized["source_ranges_fingerprint"] = source_ranges::source_range_fingerprint(ranges);
    normalized["source_ranges"] = std::move(ranges);
    candidates.push_back(std::move(normalized));
  }
  return candidates;
}

// Lets a clip run past the model's end until the speech sounds finished. It joins the texts from
// the line at the model's end onwards and moves the end along until looks_complete agrees or the
// limit is reached. Example: start 10, end 40, extension 6 and final maximum 60 in a long source
// allow min(46, 70) = 46; a line to 41.2 ending in "然后" goes on, the next to 43.5 ending in "就好了"
// stops, and the end becomes 43.5. The lines must be in time order.
void extend_to_sentence_boundary(std::vector<Json>& candidates, const std::vector<Cue>& lines,
                                 double source_duration, const ClipSettings& settings) {
  const double longest = settings.cutting.semantic_end_extension_seconds;
  // The exact comparison works because CutSettings raises negative values to 0.0. On this way out
  // the candidates get no model_end or semantic_extension_seconds.
  if (longest == 0.0 || lines.empty()) {
    return;
  }
  const double final_maximum = settings.final_duration.maximum;
  for (Json& candidate : candidates) {
    const double start = float_value(candidate["start"]);
    const double model_end = float_value(candidate["end"]);
    const double allowed = std::min({source_duration, model_end + longest, start + final_maximum});
    double end = model_end;
    std::string collected;
    for (const Cue& line : lines) {
      if (line.end < model_end - kLineBeforeModelEnd) {
        continue;
      }
      if (line.start > allowed) {
        break;
      }
      // The inner max keeps the end from moving back: a line ending at 39.9 leaves a model end of
      // 40.0 where it is. A line running past the limit is cut at the limit.
      end = std::min(allowed, std::max(end, line.end));
      // Joined without a separator, so an ending split over two lines, "就" and then "行", is still
      // found.
      collected += line.text;
      if (looks_complete(collected)) {
        break;
      }
    }
    // If no line completes a sentence, the end still stays where the last line looked at has moved
    // it.
    candidate["model_end"] = round3(model_end);
    candidate["semantic_extension_seconds"] = round3(std::max(0.0, end - model_end));
    candidate["end"] = round3(end);
    candidate["duration"] = round3(end - start);
  }
}

// Adds the configured time after the speech, as far as the source and the final maximum leave
// room. It stores the end it finds as analysis_end, which later bounds the subtitles, so it must
// run after the sentence extension. Example: 2.0 seconds requested, clip 10 to 43.5, source 44.7,
// maximum 60 give min(2.0, 1.2, 26.5) = 1.2; the end becomes 44.7, the duration 34.7, and
// analysis_end is 43.5.
void add_tail_padding(std::vector<Json>& candidates, double source_duration,
                      const ClipSettings& settings) {
  const double requested = settings.cutting.tail_padding_seconds;
  const double final_maximum = settings.final_duration.maximum;
  for (Json& candidate : candidates) {
    const double start = float_value(candidate["start"]);
    const double analysis_end = float_value(candidate["end"]);
    const double core = std::max(0.0, analysis_end - start);
    // Each room is floored at 0, so a clip already at or over a limit gets no padding instead of a
    // negative one.
    const double applied = std::min({requested, std::max(0.0, source_duration - analysis_end),
                                     std::max(0.0, final_maximum - core)});
    const double final_end = std::min(source_duration, analysis_end + applied);
    candidate["analysis_end"] = round3(analysis_end);
    candidate["core_duration"] = round3(core);
    candidate["tail_padding_seconds"] = round3(std::max(0.0, final_end - analysis_end));
    candidate["end"] = round3(final_end);
    candidate["duration"] = round3(final_end - start);
  }
}

// The transcript is a help, not a condition: without a path, a readable document or a segments
// array the result is empty, and the clips keep the model's end and get no cues. Faulty segments
// are dropped one by one. The lines keep the transcript's order, on which
// extend_to_sentence_boundary and clip_subtitles rely when they stop at the first line that starts
// too late.
std::vector<Cue> read_transcript_segments(const Json& analysis) {
  const Json path = member_or(analysis, "source_transcript", Json());
  if (!path.is_string() || path.get<std::string>().empty()) {
    return {};
  }
  Json transcript;
  try {
    transcript = read_document(path.get<std::string>(), kTranscriptLabel);
  } catch (const CutterError&) {
    return {};
  }
  const Json segments = member_or(transcript, "segments", Json());
  if (!segments.is_array()) {
    return {};
  }
  std::vector<Cue> lines;
  for (const Json& segment : segments) {
    if (!segment.is_object()) {
      continue;
    }
    Cue line{float_value(member_or(segment, "start", Json())),
             float_value(member_or(segment, "end", Json())),
             text::collapse_whitespace(json_text::as_text(member_or(segment, "text", "")))};
    if (line.start < 0.0 || line.end <= line.start || line.text.empty()) {
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Picks the lines that overlap the clip and shifts them to its timeline, which starts at 0. Lines
// crossing a border are cut there: for a clip from 10 to 43.5, a line from 8.5 to 11.2 becomes 0
// to 1.2, and one from 43.0 to 45.0 becomes 33.0 to 33.5. A line that only touches a border is
// left out.
std::vector<Cue> clip_subtitles(const std::vector<Cue>& lines, double clip_start, double clip_end) {
  const double length = clip_end - clip_start;
  std::vector<Cue> cues;
  for (const Cue& line : lines) {
    if (line.end <= clip_start) {
      continue;
    }
    if (line.start >= clip_end) {
      break;
    }
    const double start = std::max(0.0, std::max(line.start, clip_start) - clip_start);
    const double end = std::min(length, std::min(line.end, clip_end) - clip_start);
    if (end <= start) {
      continue;
    }
    cues.push_back({round3(start), round3(end), line.text});
  }
  return cues;
}

// Makes one clip of a single source. The record goes from "processing" to "completed" or "failed"
// and is written at each change. In a single pass it only writes the subtitles and a record that
// points into the source; otherwise it encodes to a temporary file, checks it and moves it into
// place. Errors in that work are recorded and then thrown on.
Json render_clip(const fs::path& source, const Json& candidate, const std::vector<Cue>& cues,
                 const fs::path& output_dir, const ClipSettings& settings, const ClipWrite& write,
                 bool has_audio, const logging::Logger& logger) {
  const std::string& encoder = write.encoder;
  const std::int64_t id = candidate_id(candidate, 0);
  const std::string stem = session_layout::clip_stem(id);
  const fs::path folder = utils::resolve_path(output_dir);
  const fs::path record_path = folder / (stem + ".json");
  const fs::path subtitle_path = folder / (stem + ".srt");
  const fs::path video_path = folder / (stem + ".mp4");
  // The encoder writes here, so the .mp4 name is not taken until the output has been checked.
  const fs::path temporary = process_leftovers::temporary_output(folder, stem);
  // A killed process's partial cut would otherwise stay beside the clip for good.
  process_leftovers::remove_dead_temporary_outputs(folder, stem);

  // The record alone is not enough: the file it names must still be there. For a single-pass clip
  // that is the source recording itself.
  if (auto existing = reusable_record(record_path, write.force, [](const Json& record) {
        const Json video = record.value("video", Json());
        std::error_code error;
        return video.is_string() && fs::is_regular_file(video.get<std::string>(), error);
      })) {
    log_info(logger,
             fmt::format("跳过已完成切片：{}",
                         fs::path((*existing)["video"].get<std::string>()).filename().string()));
    return *existing;
  }

  fs::create_directories(folder);
  std::error_code ignored;
  fs::remove(temporary, ignored);
  const bool single_pass = settings.cutting.single_pass_final_render;
  const fs::path source_path = utils::resolve_path(source);
  const double start = float_value(member_or(candidate, "start", Json()));
  const double end = float_value(member_or(candidate, "end", Json()));
  const double duration = round3(end - start);
  const Json analysis_end = member_or(candidate, "analysis_end", end);

  Json record = Json::object();
  record["schema_version"] = 1;
  record["status"] = "processing";
  record["id"] = id;
  record["source"] = source_path.string();
  record["start"] = round3(start);
  record["analysis_end"] = round3(float_value(analysis_end));
  record["end"] = round3(end);
  record["duration"] = duration;
  record["core_duration"] = member_or(candidate, "core_duration", duration);
  record["tail_padding_seconds"] = member_or(candidate, "tail_padding_seconds", 0.0);
  copy_candidate_fields(record, candidate, encoder);
  record["encoder"] = nullptr;
  set_fallback_fields(record, std::nullopt);
  // In a single pass the record names the source, and start and duration say which part of it is
  // the clip; `direct_source` tells the two cases apart.
  record["video"] = single_pass ? source_path.string() : video_path.string();
  record["direct_source"] = single_pass;
  record["subtitle"] = subtitle_path.string();
  const Stamp created = now_stamp();
  record["created_at"] = created.local;
  record["created_at_utc"] = created.utc;
  record["output_info"] = nullptr;
  record["error"] = nullptr;

  try {
    // Written before the work starts: a run killed in the middle leaves "processing", which
    // reusable_record does not accept.
    utils::write_json(record_path, record);
    write_srt(subtitle_path, cues, settings.rendering);
    if (logger) {
      logger->info("生成切片{}：{:.3f}-{:.3f}秒", id, start, end);
    }
    if (single_pass) {
      record["status"] = "completed";
      record["encoder"] = kDeferredSinglePass;
      record["output_info"] = Json{{"mode", "single_pass_final_render"},
                                   {"source", source_path.string()},
                                   {"start", record["start"]},
                                   {"duration", duration}};
    } else {
      EncodeJob job;
      job.input_path = source_path;
      job.temporary_output = temporary;
      // Takes the encoder of the attempt, so a fallback gets a command built for it. It captures
      // locals by reference and must not outlive this block.
      job.build_command = [&](const std::string& attempt_encoder) {
        return build_ffmpeg_command(source_path, temporary, record, settings, attempt_encoder,
                                    has_audio);
      };
      job.description = "生成" + stem;
      job.timeout = cut_timeout(duration);
      job.raise = &media_probe::raise_as<CutterError>;
      job.logger = logger;
      const EncodeResult encoded = run_encoder_attempts(
          encoder_attempts(encoder, std::nullopt, write.fallback), write.fallback, job);
      // Checked under the temporary name and moved afterwards, so an output that fails the check
      // does not reach the .mp4 name. The record turns "completed" only once the move has
      // succeeded.
      MediaInfo cut = validate_output(temporary, duration, settings.output);
      move_checked_output(temporary, video_path, cut);
      record["status"] = "completed";
      record["encoder"] = encoded.encoder;
      set_fallback_fields(record, encoded.fallback);
      record["output_info"] = to_json(cut);
    }
    const Stamp completed = now_stamp();
    record["completed_at"] = completed.local;
    record["completed_at_utc"] = completed.utc;
    utils::write_json(record_path, record);
    if (single_pass) {
      log_info(logger, "切片视频延后到最终渲染一次编码：" + record_path.filename().string());
    }
  } catch (const std::exception& error) {
    // The quiet write is there so that a second failure does not take the place of the error
    // thrown on below.
    record["status"] = "failed";
    record["error"] = error.what();
    utils::write_json_quietly(record_path, record);
    fs::remove(temporary, ignored);
    throw;
  }
  fs::remove(temporary, ignored);
  return record;
}

// Writes the subtitle file and the record of a clip made of source ranges without encoding
// anything; the record carries the ranges for the final render. It is written once, already
// "completed", so a failure on the way writes no "failed" record and goes straight to the caller.
Json prepare_multi_source_clip(const Json& candidate, const std::vector<Cue>& cues,
                               const fs::path& output_dir, const ClipSettings& settings,
                               const ClipWrite& write, const logging::Logger& logger) {
  const std::string& encoder = write.encoder;
  const std::int64_t id = candidate_id(candidate, 0);
  const std::string stem = session_layout::clip_stem(id);
  const fs::path folder = utils::resolve_path(output_dir);
  const fs::path record_path = folder / (stem + ".json");
  const fs::path subtitle_path = folder / (stem + ".srt");
  const Json fingerprint = member_or(candidate, "source_ranges_fingerprint", Json());
  // The fingerprint stands for the ranges, so a changed selection gives a new record while an
  // unchanged one is reused.
  if (auto existing = reusable_record(record_path, write.force, [&](const Json& record) {
        return record.value("source_ranges_fingerprint", Json()) == fingerprint;
      })) {
    log_info(logger, "跳过已准备的非连续混剪：" + record_path.filename().string());
    return *existing;
  }

  fs::create_directories(folder);
  write_srt(subtitle_path, cues, settings.rendering);
  const Json ranges = member_or(candidate, "source_ranges", Json::array());
  const std::string first_source =
      utils::resolve_path(ranges.at(0)["provenance"]["source_path"].get<std::string>()).string();
  // A set of resolved paths counts files, not ranges: two ranges of one recording and one of
  // another give a source_count of 2, while the log line reports 3.
  std::set<std::string> sources;
  for (const Json& range : ranges) {
    sources.insert(
        utils::resolve_path(range["provenance"]["source_path"].get<std::string>()).string());
  }
  const Json duration = member_or(candidate, "duration", 0.0);

  Json record = Json::object();
  record["schema_version"] = 2;
  record["status"] = "completed";
  record["id"] = id;
  record["source"] = first_source;
  record["start"] = 0.0;
  record["analysis_end"] = duration;
  record["end"] = duration;
  record["duration"] = duration;
  record["core_duration"] = duration;
  record["tail_padding_seconds"] = 0.0;
  copy_candidate_fields(record, candidate, encoder);
  record["encoder"] = kDeferredMultiSource;
  // Only the first of the sources; the clip as a whole is described by source_ranges.
  record["video"] = first_source;
  record["direct_source"] = false;
  record["multi_source"] = true;
  record["source_ranges"] = ranges;
  record["source_ranges_fingerprint"] = fingerprint;
  record["subtitle"] = subtitle_path.string();
  record["output_info"] = Json{{"mode", "single_pass_multi_source_final_render"},
                               {"source_count", sources.size()},
                               {"duration", duration}};
  const Stamp stamp = now_stamp();
  record["created_at"] = stamp.local;
  record["created_at_utc"] = stamp.utc;
  record["completed_at"] = stamp.local;
  record["completed_at_utc"] = stamp.utc;
  record["error"] = nullptr;
  utils::write_json(record_path, record);
  log_info(logger, fmt::format("准备非连续混剪{}：{}段来源，最终仅编码一次", id, ranges.size()));
  return record;
}

namespace {

// The manifest of one analysis's cut before any clip is made.
Json new_cut_manifest(bool dry_run, const fs::path& analysis_file, const MediaInfo& source_info,
                      const fs::path& folder, const EncoderRequest& request, std::size_t total) {
  const Stamp started = now_stamp();
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["status"] = dry_run ? "dry_run" : "processing";
  manifest["analysis"] = analysis_file.string();
  manifest["source"] = to_json(source_info);
  manifest["output_directory"] = folder.string();
  manifest["encoder_preference"] = request.chosen;
  manifest["encoder_preference_auto"] = request.automatic;
  manifest["started_at"] = started.local;
  manifest["started_at_utc"] = started.utc;
  manifest["completed_at"] = nullptr;
  manifest["completed_at_utc"] = nullptr;
  manifest["total_clips"] = total;
  manifest["completed_clips"] = 0;
  manifest["failed_clips"] = 0;
  manifest["results"] = Json::array();
  return manifest;
}

// What a cutting stage reads from the configuration, once at its top.
struct CutStage {
  ClipSettings settings;
  std::vector<std::string> protected_terms;

  // cut_session builds this once and shares it, so all its segments are cut with the same
  // settings.
  explicit CutStage(const Json& config)
      : settings(ClipSettings::from_config(config)),
        protected_terms(subtitle_protected_terms(config)) {}
};

// Cuts the clips of one analysis and returns the manifest. The analysis, the source, the candidate
// list and the encoder are settled before the output folder is made; then each candidate gets its
// cues and its record in turn. The first failing clip is noted in the manifest and ends the loop.
// Clips finished before it keep their completed records, which a later run without force can
// reuse.
Json cut_one_analysis(const fs::path& analysis_path, const fs::path& source, const CutStage& stage,
                      const logging::Logger& logger, const std::optional<fs::path>& output_dir,
                      const CutOptions& options) {
  const ClipSettings& settings = stage.settings;
  const std::string_view encoder_name = options.encoder;
  const bool force = options.force;
  const bool dry_run = options.dry_run;
  const fs::path analysis_file = utils::resolve_path(analysis_path);
  const Json analysis = read_document(analysis_file, kAnalysisLabel);
  const MediaInfo source_info = probe_media(source);
  const Json clips = member_or(analysis, "clips", Json());
  // One clip with a source_ranges array is enough; the validator then demands ranges of every
  // clip.
  const bool multi_source =
      clips.is_array() && std::any_of(clips.begin(), clips.end(), [](const Json& clip) {
        return clip.is_object() && clip.contains("source_ranges") &&
               clip["source_ranges"].is_array();
      });

  std::vector<Json> candidates;
  std::vector<Cue> lines;
  if (multi_source) {
    candidates = validate_source_range_analysis(analysis, settings);
  } else {
    candidates = validate_analysis(analysis, source_info.duration_seconds, settings);
    lines = read_transcript_segments(analysis);
    // Extension first, then padding: the other way round, the search for the end of a sentence
    // would start from the padded end.
    extend_to_sentence_boundary(candidates, lines, source_info.duration_seconds, settings);
    add_tail_padding(candidates, source_info.duration_seconds, settings);
  }
  for (Json& candidate : candidates) {
    apply_product_fields(candidate, analysis);
  }
  if (candidates.empty()) {
    throw CutterError("分析结果中没有可裁剪片段");
  }
  const fs::path folder = utils::resolve_path(
      output_dir ? *output_dir : analysis_file.parent_path() / session_layout::kClipsFolderName);
  // Settled once, so all clips of the analysis ask for the same encoder, and before the dry run
  // returns, so that it can report the choice.
  const EncoderRequest request = resolve_encoder_request(
      encoder_name, settings.rendering,
      [](std::string_view requested) { return choose_video_encoder(requested); });

  Json manifest =
      new_cut_manifest(dry_run, analysis_file, source_info, folder, request, candidates.size());

  if (logger) {
    logger->info(kRule);
    logger->info("原视频：{}", source_info.path.string());
    logger->info("原片规格：{}x{} | {} | {:.3f}秒", source_info.video.width,
                 source_info.video.height, source_info.video.codec.value_or("None"),
                 source_info.duration_seconds);
    logger->info("待生成：{}条 | 编码器：{}", candidates.size(), request.chosen);
  }
  // Leaves before the first write, so a dry run creates neither folder nor manifest here.
  if (dry_run) {
    for (const Json& candidate : candidates) {
      if (logger) {
        logger->info("干运行切片{}：{:.3f}-{:.3f}秒 | {}", int_value(candidate["id"]),
                     float_value(candidate["start"]), float_value(candidate["end"]),
                     json_text::as_text(member_or(candidate, "title", Json())));
      }
    }
    return manifest;
  }

  fs::create_directories(folder);
  const fs::path manifest_path = folder / kManifestName;
  // An early state with zero counts; from here on the file is rewritten when a clip fails or when
  // the loop has ended.
  utils::write_json(manifest_path, manifest);
  const bool has_audio = source_info.audio.has_value();
  for (const Json& candidate : candidates) {
    try {
      std::vector<Cue> cues;
      if (multi_source) {
        for (const Json& line :
             source_ranges::remap_source_range_subtitles(candidate["source_ranges"])) {
          cues.push_back({float_value(line["start"]), float_value(line["end"]),
                          json_text::as_text(line["text"])});
        }
      } else {
        // Bounded by analysis_end, not by the padded end, so speech that falls into the tail gets
        // no subtitle.
        cues = clip_subtitles(lines, float_value(candidate["start"]),
                              float_value(candidate["analysis_end"]));
      }
      // Works on the clip's own cues, so no screen is joined with a line from outside the clip.
      cues = reflow_subtitles(cues, settings.rendering.subtitle_reflow, stage.protected_terms);
      const ClipWrite write{
          .encoder = request.chosen, .force = force, .fallback = request.fallback()};
      const Json record =
          multi_source ? prepare_multi_source_clip(candidate, cues, folder, settings, write, logger)
                       : render_clip(source_info.path, candidate, cues, folder, settings, write,
                                     has_audio, logger);
      manifest["completed_clips"] = manifest["completed_clips"].get<int>() + 1;
      manifest["results"].push_back(
          Json{{"id", record["id"]},
               {"status", record["status"]},
               {"video", record["video"]},
               {"subtitle", record["subtitle"]},
               {"encoder", record["encoder"]},
               {"metadata",
                (folder / (session_layout::clip_stem(record["id"].get<std::int64_t>()) + ".json"))
                    .string()}});
    } catch (const std::exception& error) {
      manifest["failed_clips"] = manifest["failed_clips"].get<int>() + 1;
      manifest["results"].push_back(
          Json{{"id", candidate["id"]}, {"status", "failed"}, {"error", error.what()}});
      utils::write_json_quietly(manifest_path, manifest);
      throw;
    }
  }
  step_manifest::complete(manifest);
  utils::write_json(manifest_path, manifest);
  if (logger) {
    logger->info("自动裁剪完成：{}条", manifest["completed_clips"].get<int>());
    logger->info("输出目录：{}", folder.string());
    logger->info(kRule);
  }
  return manifest;
}

}  // namespace

Json cut_analysis(const fs::path& analysis_path, const fs::path& source, const Json& config,
                  const logging::Logger& logger, const std::optional<fs::path>& output_dir,
                  const CutOptions& options) {
  return cut_one_analysis(analysis_path, source, CutStage(config), logger, output_dir, options);
}

// Pairs each analysed segment folder with the recording of the same name and with its clips
// folder. A missing recording refuses the whole session before anything is cut. The result is
// never empty, because a session without an analysis is an error too.
std::vector<SessionJob> find_session_jobs(const fs::path& session_dir) {
  const fs::path session = utils::resolve_path(session_dir);
  std::error_code error;
  if (!fs::is_directory(session, error)) {
    throw CutterError("会话目录不存在：" + session.string());
  }
  const fs::path processed = session_layout::processed_folder(session);
  const fs::path segments = session_layout::segments_folder(session);
  if (!fs::is_directory(processed, error)) {
    throw CutterError("会话还没有processed目录");
  }
  if (!fs::is_directory(segments, error)) {
    throw CutterError("会话还没有segments目录");
  }
  std::vector<fs::path> analyses;
  for (const auto& entry : fs::directory_iterator(processed)) {
    const std::string name = entry.path().filename().string();
    if (session_layout::is_segment_name(name) &&
        fs::is_regular_file(entry.path() / session_layout::kAnalysisFileName, error)) {
      analyses.push_back(entry.path() / session_layout::kAnalysisFileName);
    }
  }
  // Directory iteration has no fixed order; sorting keeps the order of cutting and of the manifest
  // the same from run to run.
  std::sort(analyses.begin(), analyses.end());
  std::vector<SessionJob> jobs;
  for (const fs::path& analysis : analyses) {
    const std::string segment = analysis.parent_path().filename().string();
    const fs::path source = segments / (segment + std::string(session_layout::kSegmentExtension));
    if (!fs::is_regular_file(source, error)) {
      throw CutterError("找不到分析结果对应原片：" + source.string());
    }
    jobs.push_back({analysis, source, session_layout::clips_folder(session, segment)});
  }
  if (jobs.empty()) {
    throw CutterError("会话中没有可裁剪的analysis.json");
  }
  return jobs;
}

// Cuts the analysed segments one after another under a session manifest. The job search comes
// first, so a session that is not ready fails before any file is written. A segment without clips
// is a normal skip, while a failing one is recorded and stops the session. In a dry run the
// manifest exists only in memory.
Json cut_session(const fs::path& session_dir, const Json& config, const logging::Logger& logger,
                 const CutOptions& options) {
  const bool dry_run = options.dry_run;
  const std::vector<SessionJob> jobs = find_session_jobs(session_dir);
  const CutStage stage(config);
  const fs::path session = utils::resolve_path(session_dir);
  const fs::path manifest_path = session / session_layout::kClipsFolderName / kManifestName;
  Json manifest = step_manifest::start_session(session, "processing");
  manifest["total_segments"] = jobs.size();
  manifest["completed_segments"] = 0;
  manifest["failed_segments"] = 0;
  manifest["total_clips"] = 0;
  manifest["results"] = Json::array();
  // Does nothing in a dry run, which lets the calls below stay unconditional.
  auto write = [&] {
    if (!dry_run) {
      utils::write_json(manifest_path, manifest);
    }
  };
  if (!dry_run) {
    fs::create_directories(manifest_path.parent_path());
  }
  write();

  for (const SessionJob& job : jobs) {
    const std::string segment = job.analysis.parent_path().filename().string();
    try {
      // Read here as well as in cut_one_analysis, which treats an empty clip list as an error;
      // this look ahead turns that case into a skip. A clips field that is no array is skipped
      // too.
      const Json analysis = read_document(job.analysis, kAnalysisLabel);
      const Json clips = member_or(analysis, "clips", Json());
      if (!clips.is_array() || clips.empty()) {
        manifest["completed_segments"] = manifest["completed_segments"].get<int>() + 1;
        manifest["results"].push_back(
            Json{{"segment", segment}, {"status", "skipped_no_clips"}, {"manifest", nullptr}});
        write();
        log_info(logger, "跳过无候选片段：" + segment);
        continue;
      }
      const Json folder =
          cut_one_analysis(job.analysis, job.source, stage, logger, job.output_dir, options);
      manifest["completed_segments"] = manifest["completed_segments"].get<int>() + 1;
      // `folder` holds the manifest of the segment's cut. A dry run adds 0, since no clip is
      // completed there.
      manifest["total_clips"] =
          manifest["total_clips"].get<int>() + folder["completed_clips"].get<int>();
      manifest["results"].push_back(Json{{"segment", segment},
                                         {"status", folder["status"]},
                                         {"manifest", (job.output_dir / kManifestName).string()}});
    } catch (const std::exception& error) {
      manifest["failed_segments"] = manifest["failed_segments"].get<int>() + 1;
      manifest["results"].push_back(
          Json{{"segment", segment}, {"status", "failed"}, {"error", error.what()}});
      if (!dry_run) {
        utils::write_json_quietly(manifest_path, manifest);
      }
      throw;
    }
  }
  step_manifest::complete(manifest);
  write();
  return manifest;
}

}  // namespace vosketra::cutter
