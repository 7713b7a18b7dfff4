/*
 * Carries out what a reviewer decides about a finished clip: rerender it with shifted times or
 * edited subtitles, accept, reject or delete it, singly or as a batch. The record path and the
 * paths read from it are checked against the recordings root before anything is written or
 * removed. A rerender collects its checked inputs in a plan, then rewrites the clip record and the
 * SRT, renders, checks quality and republishes the session. The review state beside the final
 * record carries the progress: a rerender goes from processing to pending, completed or failed,
 * and an acceptance is stored before publishing and turns into publish_failed when no copy came
 * out.
 */
#include "review/review_actions.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/enum_text.hpp"
#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/cutter.hpp"
#include "clips/cutter_media.hpp"
#include "clips/cutter_subtitles.hpp"
#include "clips/quality_control.hpp"
#include "clips/render_fingerprint.hpp"
#include "clips/renderer.hpp"
#include "config/account_session.hpp"
#include "config/clip_duration.hpp"
#include "config/session_layout.hpp"
#include "config/source_ranges.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/publisher.hpp"
#include "review/review.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

// In seconds. A shift this small counts as none, so rounding noise such as 0.00005 does not make
// the subtitles be rebuilt, while 0.001 does.
constexpr double kDeltaTolerance = 0.0001;
// Slack in seconds between a range's end and the probed length of its file: on a 120.0 s source an
// end of 120.4 passes and 120.6 is refused.
constexpr double kSourceEndTolerance = 0.5;
constexpr std::string_view kReviewLoggerName = "vosket.review";

// A missing key yields one shared null, so lookups can be nested without a check between them. The
// reference otherwise points into `object` and must not be used after that object is gone or
// changed.
const Json& value_of(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = json_text::member(object, key);
  return found == nullptr ? kNull : *found;
}

double round3(double value) { return numbers::round_decimals(value, 3); }

bool moved(double delta) { return std::fabs(delta) > kDeltaTolerance; }

// When `errors` is missing or no array the result is empty, and the exception built from it then
// shows its prefix alone.
std::string joined_errors(const Json& report) {
  std::string joined;
  const Json& errors = value_of(report, "errors");
  if (errors.is_array()) {
    for (const Json& error : errors) {
      joined += (joined.empty() ? "" : "；") + json_text::as_text(error);
    }
  }
  return joined;
}

// The record render_clip wrote for `clip_path` in `final_dir`, else the old final record.
fs::path rendered_record(const fs::path& clip_path, const fs::path& final_dir,
                         const fs::path& old_record) {
  // The name is built from the clip record's stem, so it can differ from the final record the
  // review started with; callers go on with the path returned here.
  const fs::path written =
      final_dir / (clip_path.stem().string() + std::string(session_layout::kFinalRecordSuffix));
  return platform::checked_entry_kind(written) == platform::EntryKind::regular ? written
                                                                               : old_record;
}

// Checks a final; raises `failed_prefix` followed by the errors unless it passed.
void check_final(const fs::path& final_record, const Json& config, const logging::Logger& logger,
                 std::string_view failed_prefix) {
  // Anything but "passed" fails, a report without a status included, because a missing key reads
  // as null.
  const Json report = quality_control::check_final_metadata(final_record, config, logger);
  if (value_of(report, "status") != "passed") {
    throw ReviewError(std::string(failed_prefix) + joined_errors(report));
  }
}

// Renders into the folder of `final_record` and checks the record found there afterwards. The
// render's JSON is the return value and the path of the checked record comes back through
// `rendered`; accept_review_item needs both.
Json render_and_check(const fs::path& clip_path, const fs::path& final_record, const Json& config,
                      const logging::Logger& logger, std::string_view failed_prefix,
                      fs::path& rendered) {
  Json record;
  try {
    record = renderer::render_clip(clip_path, config, logger, final_record.parent_path(),
                                   {.force = true});
  } catch (const platform::PathEscapeError&) {
    // The clip's folder was swapped while it rendered: the review's own words, not a path.
    throw ReviewError(std::string(kOutsideProjectMessage));
  }
  rendered = rendered_record(clip_path, final_record.parent_path(), final_record);
  check_final(rendered, config, logger, failed_prefix);
  return record;
}

// The published copy of a clip when it is a file inside the outputs root.
std::optional<fs::path> published_copy(const fs::path& session, const fs::path& internal_video,
                                       const fs::path& outputs_root) {
  // The path comes out of a manifest, so it is held against the outputs root before the disk is
  // asked about it. A failing file query counts as no copy, whereas an unreadable manifest still
  // throws from the lookup.
  const std::optional<fs::path> copy = published_video_for_source(session, internal_video);
  std::error_code error;
  if (copy && path_guard::is_within(*copy, outputs_root) && fs::is_regular_file(*copy, error)) {
    return copy;
  }
  return std::nullopt;
}

// Removes the regular file `file` (resolved) through the folders held from whichever of
// `roots` holds it, so that a folder swapped for a link meanwhile is refused instead of
// followed. False when nothing is there or no root holds it.
bool remove_held_file(const fs::path& file, std::initializer_list<fs::path> roots) {
  // The first root that holds the file decides, and later ones are not tried. With the root
  // /data/out, the file /data/out/s1/a.mp4 is removed as s1/a.mp4; an empty remainder would name
  // the root itself and is skipped. `file` must already be resolved, because it is compared with a
  // resolved root.
  for (const fs::path& root : roots) {
    const fs::path resolved_root = utils::resolve_path(root);
    const std::optional<fs::path> below = platform::relative_below(file, resolved_root);
    if (!below || below->empty()) {
      continue;
    }
    try {
      return platform::ContainedDir::open(resolved_root).remove_file(*below);
    } catch (const platform::PathEscapeError&) {
      throw ReviewError(std::string(kOutsideProjectMessage));
    } catch (const platform::PlatformError&) {
      // Only the file name goes into the message, which keeps the folder layout out of it.
      throw ReviewError("删除文件失败：" + file.filename().string());
    }
  }
  return false;
}

// Single-source and multi-source subtitles both end here, so they get the same reflow, protected
// terms and display settings from the configuration.
std::string srt_from_cues(const std::vector<cutter::Cue>& cues, const Json& config) {
  const auto rendering = clip_settings::RenderSettings::from_config(config);
  return cutter::subtitles_to_srt(
      cutter::reflow_subtitles(cues, rendering.subtitle_reflow,
                               cutter::subtitle_protected_terms(config)),
      cutter::subtitle_display_settings(rendering));
}

// The checked inputs of a rerender: nothing has been written when this is complete.
struct RerenderPlan {
  // Resolved. The rerender writes its review states beside this record even when the render
  // produced one under another name.
  fs::path final_record;
  fs::path clip_path;
  // A working copy: update_clip_record puts the new times into it and saves it, and new_subtitles
  // then reads them from here.
  Json clip;
  fs::path subtitle_path;
  fs::path session;
  // Name of the folder that holds the clip record; it leads to the segment's transcript.
  std::string segment_name;
  bool multi_source = false;
  // The normalised ranges with resolved paths; stays null for a single-source clip.
  Json ranges;
  // Seconds. For a single-source clip `start` and `end` are positions in the source video; for a
  // multi-source clip they are positions in the output, with `start` at 0.
  double start = 0.0;
  double end = 0.0;
};

// Follows the chain of names: the final record names the clip record, which names the source and
// the subtitle. Each path is resolved and checked against the recordings root before it is opened.
// Every refusal is thrown from here, while the files are still as they were.
RerenderPlan plan_rerender(const fs::path& final_record, const Json& config, double start_delta,
                           double end_delta, const std::optional<Json>& source_ranges) {
  const fs::path root = utils::get_project_paths(config).recordings;
  RerenderPlan plan;
  plan.final_record = validated_path(Json(final_record.string()), root);
  const Json final = read_review_record(plan.final_record, kFinalRecordLabel);
  plan.clip_path = validated_path(value_of(final, "source_metadata"), root);
  plan.clip = read_review_record(plan.clip_path, kClipRecordLabel);
  // Checked for a multi-source clip too, although its ranges name their own files, so a record
  // whose `source` is gone cannot be rerendered.
  const fs::path source = validated_path(value_of(plan.clip, "source"), root);
  plan.subtitle_path = validated_path(value_of(plan.clip, "subtitle"), root);
  plan.session = session_for_metadata(plan.final_record);
  plan.segment_name = plan.clip_path.parent_path().filename().string();
  // Only the boolean true counts; a missing key or the text "true" makes this a single-source
  // clip.
  plan.multi_source = value_of(plan.clip, "multi_source") == Json(true);

  if (plan.multi_source) {
    // A single shift cannot say which range it belongs to, so a multi-source clip is adjusted
    // through its ranges instead.
    if (moved(start_delta) || moved(end_delta)) {
      throw ReviewError("非连续混剪请分别调整每个来源片段");
    }
    source_ranges::NormalizeOptions options;
    options.default_product_id = json_text::text_or(plan.clip, "product_key", "unknown");
    options.require_files = true;
    // Ranges may come from the request: their files must lie in the recordings tree before
    // anything is said about whether they exist.
    options.allowed_root = root;
    try {
      // Without ranges in the request the stored ones go through the same normalisation, so their
      // files are checked again as well.
      plan.ranges = source_ranges::normalize_source_ranges(
          source_ranges ? *source_ranges : value_of(plan.clip, "source_ranges"), options);
    } catch (const source_ranges::SourceRangeError& error) {
      throw ReviewError(std::string("来源片段调整无效：") + error.what());
    }
    // Per range: replace the paths by their resolved form, check the end against the real length
    // of the file, and raise the plan's end to the largest output end. Ranges ending at 12.0 and
    // 30.5 in the output give a clip of 30.5 seconds.
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
      Json& provenance = json_text::object_member(plan.ranges[i], "provenance");
      const fs::path range_source = validated_path(value_of(provenance, "source_path"), root);
      provenance["source_path"] = range_source.string();
      const Json& transcript = value_of(provenance, "transcript_path");
      // A transcript is optional: null or empty text stays as it is, but one that is named must
      // exist inside the recordings root.
      if (!transcript.is_null() && !json_text::as_text(transcript).empty()) {
        provenance["transcript_path"] = validated_path(transcript, root).string();
      }
      const cutter::MediaInfo info = cutter::probe_media(range_source);
      if (cutter::float_value(value_of(plan.ranges[i], "source_end")) >
          info.duration_seconds + kSourceEndTolerance) {
        throw ReviewError("第" + std::to_string(i + 1) + "个来源片段超出原片时长");
      }
      plan.end = std::max(plan.end, cutter::float_value(value_of(plan.ranges[i], "output_end")));
    }
    plan.start = 0.0;
  } else {
    if (source_ranges) {
      throw ReviewError("快速模式成片不接受source_ranges调整");
    }
    // The shifted times are clamped to the source. In a 600 s video a clip at 100 to 130 with
    // deltas -2 and 5 becomes 98 to 135, and a start delta of -150 stops at 0. The end is held at
    // or after the clamped start. The inner std::max calls keep the upper limit from falling below
    // the lower one, which std::clamp does not allow.
    const double duration = cutter::probe_media(source).duration_seconds;
    plan.start = std::clamp(cutter::float_value(value_of(plan.clip, "start")) + start_delta, 0.0,
                            std::max(0.0, duration));
    plan.end = std::clamp(cutter::float_value(value_of(plan.clip, "end")) + end_delta, plan.start,
                          std::max(plan.start, duration));
  }

  const clip_duration::DurationBounds bounds = clip_duration::clip_duration_bounds(config);
  // Measured after clamping, so a shift cut short at the edge of the source is judged by what is
  // left. Both bounds are themselves allowed.
  const double duration = plan.end - plan.start;
  if (duration < bounds.minimum || duration > bounds.maximum) {
    throw ReviewError("调整后成片时长必须在" + numbers::shortest_text(bounds.minimum) + "–" +
                      numbers::shortest_text(bounds.maximum) + "秒之间");
  }
  return plan;
}

// Writes the new times (and, for a multi-source clip, the new ranges) into the clip record.
void update_clip_record(RerenderPlan& plan, double start_delta, double end_delta,
                        bool ranges_changed) {
  // A reference into the plan: the later steps of the rerender see the new times without reading
  // the file again.
  Json& clip = plan.clip;
  const double span = plan.end - plan.start;
  // The tail padding is what lies after the analysed part. With 98 to 135 and a tail of 1.5,
  // `analysis_end` is 133.5, `duration` 37 and `core_duration` 35.5. A tail longer than the clip
  // is cut to its length, so the core never becomes negative.
  const double tail =
      std::clamp(cutter::float_value(value_of(clip, "tail_padding_seconds")), 0.0, span);
  const double analysis_end = std::max(plan.start, plan.end - tail);
  clip["start"] = round3(plan.start);
  clip["end"] = round3(plan.end);
  clip["duration"] = round3(span);
  clip["analysis_end"] = round3(analysis_end);
  clip["core_duration"] = round3(analysis_end - plan.start);
  if (plan.multi_source) {
    const std::string first_source =
        json_text::as_text(value_of(value_of(plan.ranges[0], "provenance"), "source_path"));
    clip["source_ranges"] = plan.ranges;
    clip["source_ranges_fingerprint"] = source_ranges::source_range_fingerprint(plan.ranges);
    // The fields that hold one path get the file of the first range; the full set is in
    // `source_ranges`.
    clip["source"] = first_source;
    clip["video"] = first_source;
    clip["multi_source"] = true;
    clip["direct_source"] = false;
    clip["tail_padding_seconds"] = 0;
  }
  // Replaces the note of an earlier adjustment. The deltas are those requested, so after clamping
  // they can differ from the real change in `start` and `end`.
  clip["manual_review"] = {{"adjusted_at", time_text::local_iso_now()},
                           {"adjusted_at_utc", time_text::utc_iso_now()},
                           {"start_delta", start_delta},
                           {"end_delta", end_delta},
                           {"source_ranges_changed", ranges_changed}};
  utils::write_json(plan.clip_path, clip);
}

// The new SRT of a rerender and the learning candidates of the edit.
std::pair<std::string, std::vector<vocabulary::Pair>> new_subtitles(
    const RerenderPlan& plan, const Json& config, bool timing_changed,
    const std::optional<std::string>& subtitle_text) {
  // Built on demand, because it needs the transcripts: a mere text edit still works once a
  // segment's transcript is gone. It reads the times and ranges from the plan's clip, so
  // update_clip_record must have run before.
  const auto regenerated = [&] {
    return plan.multi_source
               ? regenerate_multi_source_subtitle(value_of(plan.clip, "source_ranges"), config)
               : regenerate_subtitle(plan.session, plan.segment_name, plan.clip, config);
  };
  // Without editor text the SRT is built anew from the transcript even when no time moved, which
  // replaces wording edited earlier, and there is nothing to learn from.
  if (!subtitle_text) {
    return {regenerated(), {}};
  }
  const std::string current = read_subtitle_file(plan.subtitle_path, "原字幕读取失败：");
  // The current SRT is brought into the editor's form, one line per cue, so the comparison with
  // the submitted text finds changed words and not layout.
  const std::string editor = editable_subtitle_text(current);
  std::vector<vocabulary::Pair> pairs =
      vocabulary::extract_review_corrections(editor, *subtitle_text, config);
  const std::string base = timing_changed ? regenerated() : current;
  // With untouched text the base is returned as it is, so a pure time shift may change the number
  // of cues. Edited text has to match the base line for line, and after a time shift that base is
  // the regenerated SRT.
  if (text::trim(*subtitle_text) == text::trim(editor)) {
    return {base, std::move(pairs)};
  }
  return {rebuild_srt_from_editor(base, *subtitle_text), std::move(pairs)};
}

}  // namespace

Json rerender_review_item(const fs::path& final_record, const Json& config,
                          const logging::Logger& logger, double start_delta, double end_delta,
                          const std::optional<std::string>& subtitle_text,
                          const std::optional<Json>& source_ranges) {
  // Planning stays outside the try block, so a refused request throws and leaves the stored review
  // state alone.
  RerenderPlan plan = plan_rerender(final_record, config, start_delta, end_delta, source_ranges);
  const bool ranges_changed = source_ranges.has_value();

  // One object serves from the first write to the last, so the closing state still holds the
  // requested deltas.
  Json state = Json::object();
  state["requested_at"] = time_text::local_iso_now();
  state["requested_at_utc"] = time_text::utc_iso_now();
  state["start_delta"] = start_delta;
  state["end_delta"] = end_delta;
  state["source_ranges_changed"] = ranges_changed;
  state["error"] = nullptr;
  // Written before any other change: if the process ends midway, the record stays in processing,
  // and that is how a listing pass finds unfinished rerenders.
  write_review_state(plan.final_record, ReviewStatus::processing, state);

  try {
    // Comes first because the regenerated subtitles take their times from the updated record.
    update_clip_record(plan, start_delta, end_delta, ranges_changed);

    const bool timing_changed = moved(start_delta) || moved(end_delta) || ranges_changed;
    auto [srt, pairs] = new_subtitles(plan, config, timing_changed, subtitle_text);
    const std::string trimmed = text::trim(srt);
    // Checked before the write, so blank subtitles do not overwrite the existing SRT.
    if (trimmed.empty()) {
      throw ReviewError("字幕不能为空");
    }
    utils::atomic_write_text(plan.subtitle_path, trimmed + "\n");

    fs::path rendered;
    render_and_check(plan.clip_path, plan.final_record, config, logger,
                     "单条成片重新生成后质检未通过：", rendered);
    // Publishing follows the quality check, which throws on failure, so a render that did not pass
    // gets no further than this.
    const Json manifest =
        publisher::publish_session(plan.session, config, logger, publisher::ExistingCopy::replace);

    // Corrections are recorded after rendering and publishing went through; a rerender that fails
    // before this point teaches the vocabulary nothing.
    const Json learning = vocabulary::record_review_corrections(pairs, config, rendered.string());
    const int observed = static_cast<int>(json_text::number_or(learning, "observed", 0));
    if (observed > 0 && logger) {
      logger->info("字幕自动学习：观察{}项，本次正式学习{}项", observed,
                   static_cast<int>(json_text::number_or(learning, "promoted", 0)));
    }

    state["completed_at"] = time_text::local_iso_now();
    state["completed_at_utc"] = time_text::utc_iso_now();
    state["final_metadata"] = rendered.string();
    // A count that is missing or not numeric is stored as 0.
    state["published_videos"] =
        numbers::to_int_truncated(value_of(manifest, "published_videos")).value_or(0);
    state["auto_learning"] = learning;
    // In cloud mode publishing waits for acceptance, so the new render is not out yet.
    const ReviewStatus outcome = account_session::cloud_mode_enabled(config)
                                     ? ReviewStatus::pending
                                     : ReviewStatus::completed;
    return write_review_state(plan.final_record, outcome, state);
  } catch (const std::exception& error) {
    // A folder swapped for a link meanwhile: the review's own words, never a path.
    const bool refused = dynamic_cast<const platform::PathEscapeError*>(&error) != nullptr;
    state["error"] = refused ? std::string(kOutsideProjectMessage) : std::string(error.what());
    state["completed_at"] = time_text::local_iso_now();
    state["completed_at_utc"] = time_text::utc_iso_now();
    try {
      write_review_state(plan.final_record, ReviewStatus::failed, state);
    } catch (const std::exception&) {
      // The original failure is what the caller needs to see.
    }
    // The inner handler has ended by now, so this rethrows the original exception with its type
    // intact, not one from writing the state.
    throw;
  }
}

// Takes back the published copy alone; the internal video and the records stay. The internal video
// must still exist, because the path check requires it.
Json reject_review_item(const fs::path& final_record, const Json& config) {
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const fs::path record = validated_path(Json(final_record.string()), paths.recordings);
  const Json final = read_review_record(record, kFinalRecordLabel);
  const fs::path session = session_for_metadata(record);
  const fs::path video = validated_path(value_of(final, "output_video"), paths.recordings);

  // Stays null when there was no published copy or the file was already gone at removal.
  Json removed = nullptr;
  if (const std::optional<fs::path> copy = published_copy(session, video, paths.outputs)) {
    if (remove_held_file(utils::resolve_path(*copy), {paths.outputs})) {
      removed = copy->string();
    }
  }
  return write_review_state(record, ReviewStatus::rejected,
                            {{"updated_at", time_text::local_iso_now()},
                             {"updated_at_utc", time_text::utc_iso_now()},
                             {"published_video_removed", removed},
                             {"internal_video_retained", video.string()},
                             {"error", nullptr}});
}

// In cloud mode the final is checked, and rendered again first if it no longer follows its clip
// record; otherwise the existing video is published as it stands. Success needs a published copy
// of this very clip.
Json accept_review_item(const fs::path& final_record, const Json& config,
                        const logging::Logger& logger) {
  const logging::Logger log = logger ? logger : logging::get_logger(std::string(kReviewLoggerName));
  ensure_review_acceptance_ready(final_record, config);
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  fs::path record = validated_path(Json(final_record.string()), paths.recordings);
  const Json final = read_review_record(record, kFinalRecordLabel);
  fs::path video = validated_path(value_of(final, "output_video"), paths.recordings);

  if (account_session::cloud_mode_enabled(config)) {
    const Json& source_metadata = value_of(final, "source_metadata");
    // Tested ahead of validated_path, which would report a missing value as a file outside the
    // project.
    if (!source_metadata.is_string() || text::trim(source_metadata.get<std::string>()).empty()) {
      throw ReviewError("成片缺少切片元数据，无法重新生成正式成片");
    }
    const fs::path clip_path = validated_path(source_metadata, paths.recordings);
    if (render_fingerprint::final_follows_clip_record(final, clip_path, config)) {
      // Rendering it again would make the same video, after waiting for the render slot
      // behind the live's own renders: check what is there and publish that.
      check_final(record, config, log, "正式成片质检未通过：");
    } else {
      fs::path rendered;
      const Json rendered_final =
          render_and_check(clip_path, record, config, log, "正式成片质检未通过：", rendered);
      // The new render can have another name, so the state, the publishing lookup and the result
      // all use the new record and video from here on.
      record = rendered;
      video = validated_path(value_of(rendered_final, "output_video"), paths.recordings);
    }
  }

  const fs::path session = session_for_metadata(record);
  // Stored before publishing because in cloud mode publishing waits for acceptance. The write at
  // the end adds the published count and path.
  Json state = write_review_state(record, ReviewStatus::accepted,
                                  {{"updated_at", time_text::local_iso_now()},
                                   {"updated_at_utc", time_text::utc_iso_now()},
                                   {"final_metadata", record.string()},
                                   {"internal_video", video.string()},
                                   {"error", nullptr}});
  const Json manifest =
      publisher::publish_session(session, config, log, publisher::ExistingCopy::replace);
  const int published_videos = static_cast<int>(
      numbers::to_int_truncated(value_of(manifest, "published_videos")).value_or(0));
  const std::optional<fs::path> copy = published_copy(session, video, paths.outputs);
  state["published_videos"] = published_videos;
  state["published_video"] = copy ? copy->string() : std::string();
  // The count covers the whole session and can be above 0 through other clips, so this clip's own
  // copy must be found as well.
  if (published_videos == 0 || !copy) {
    state["error"] = std::string(kPublishFailedMessage);
    write_review_state(record, ReviewStatus::publish_failed, state);
    throw ReviewError(std::string(kPublishFailedMessage));
  }
  return write_review_state(record, ReviewStatus::accepted, state);
}

// Removes the published copy, the internal video, the quality report, the review state and the
// final record. The clip record, its subtitle and the source video are not among the targets.
Json delete_review_item(const fs::path& final_record, const Json& config) {
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const fs::path record = validated_path(Json(final_record.string()), paths.recordings);
  const Json final = read_review_record(record, kFinalRecordLabel);
  const fs::path session = session_for_metadata(record);
  const fs::path video = validated_path(value_of(final, "output_video"), paths.recordings);

  // The list is complete before the first removal, since the other names are derived from the
  // final record, which goes last.
  std::vector<fs::path> targets;
  if (const std::optional<fs::path> copy = published_copy(session, video, paths.outputs)) {
    targets.push_back(*copy);
  }
  targets.push_back(video);
  targets.push_back(publisher::qc_report_for_metadata(record));
  targets.push_back(review_state_path(record));
  targets.push_back(record);

  std::set<fs::path> seen;
  Json deleted = Json::array();
  for (const fs::path& target : targets) {
    const fs::path resolved = utils::resolve_path(target);
    // Compared after resolving, so two names for one file lead to a single removal.
    if (!seen.insert(resolved).second) {
      continue;
    }
    // Either root will do: the published copy lies under outputs, the other files under
    // recordings.
    if (!path_guard::is_within(resolved, paths.recordings) &&
        !path_guard::is_within(resolved, paths.outputs)) {
      throw ReviewError("待删除文件不在项目目录中");
    }
    // Lists what was really removed; a missing quality report or review state is no error.
    if (remove_held_file(resolved, {paths.recordings, paths.outputs})) {
      deleted.push_back(resolved.string());
    }
  }
  // Announced after the removals, so a listing refreshed on this signal finds the files gone.
  tree_changes::announce_clip_change(record);
  return Json{{"status", "deleted"},
              {"final_metadata", record.string()},
              {"deleted_files", deleted},
              {"source_material_retained", true}};
}

namespace {

// Used for writing and for parsing. The enumerator is `remove` because delete is a C++ keyword,
// while the text stays "delete".
constexpr enum_text::Table<BatchAction, 3> kBatchActionTexts = {{
    {BatchAction::accept, "accept"},
    {BatchAction::reject, "reject"},
    {BatchAction::remove, "delete"},
}};

}  // namespace

std::string_view batch_action_text(BatchAction action) {
  return enum_text::text_of(kBatchActionTexts, action);
}

// Case and surrounding blanks do not matter: " Accept " parses as accept. An unknown word gives
// nullopt, which batch_review_items refuses.
std::optional<BatchAction> parse_batch_action(std::string_view spelled) {
  return enum_text::parse(kBatchActionTexts, text::to_lower(text::trim(spelled)));
}

Json batch_review_items(const Json& selection, std::string_view action, const Json& config) {
  return batch_review_items(selection, parse_batch_action(action), config);
}

// The selection and the action are checked in full before the first clip is touched. After that a
// clip's failure is noted and the next one still runs, so `completed` and `failed` add up to
// `requested`.
Json batch_review_items(const Json& selection, std::optional<BatchAction> action,
                        const Json& config, const BatchItemRunner& run_item) {
  if (!selection.is_array()) {
    throw ReviewError("批量审核内容必须是列表");
  }
  std::vector<std::string> requested;
  // Trims the paths, drops blank ones and keeps the first of equal ones in the order given: "a", "
  // a ", "" and "b" become a and b. The size limit below therefore counts distinct paths.
  for (const Json& entry : selection) {
    std::string path = text::trim(json_text::as_text(entry));
    if (!path.empty() && std::find(requested.begin(), requested.end(), path) == requested.end()) {
      requested.push_back(std::move(path));
    }
  }
  if (requested.empty()) {
    throw ReviewError("请至少选择一条成片");
  }
  if (requested.size() > kMaximumBatchSize) {
    throw ReviewError("一次最多审核100条成片");
  }
  if (!action) {
    throw ReviewError("不支持的批量审核操作");
  }

  Json results = Json::array();
  Json errors = Json::array();
  for (const std::string& path : requested) {
    // Captures the loop's `path` by reference, so a runner has to finish with the callable before
    // it returns.
    const auto act = [&]() -> Json {
      switch (*action) {
        case BatchAction::accept:
          return accept_review_item(path, config);
        case BatchAction::reject:
          return reject_review_item(path, config);
        case BatchAction::remove:
          // Falls through to the return after the switch, which gives the lambda a result on every
          // way out.
          break;
      }
      return delete_review_item(path, config);
    };
    try {
      const Json outcome = run_item ? run_item(act) : act();
      results.push_back({{"final_metadata", path}, {"status", value_of(outcome, "status")}});
    } catch (const std::exception& error) {
      errors.push_back({{"final_metadata", path}, {"error", error.what()}});
    }
  }
  return Json{{"action", batch_action_text(*action)},
              {"requested", requested.size()},
              {"completed", results.size()},
              {"failed", errors.size()},
              {"results", results},
              {"errors", errors}};
}

// Joins the two texts by position: line n of the editor gets the timing of cue n. Cues are
// numbered afresh from 1, and one that had several text lines comes back with one.
std::string rebuild_srt_from_editor(std::string_view srt, std::string_view editor_text) {
  const std::vector<SrtCue> cues = parse_srt_cues(srt);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The `<=` lets the piece after the last newline be read too. For "a\nb" the pieces start at 0
  // and 2, and the next start, 4, ends the loop.
  while (start <= editor_text.size()) {
    std::size_t end = editor_text.find('\n', start);
    if (end == std::string_view::npos) {
      end = editor_text.size();
    }
    std::string line = text::trim(editor_text.substr(start, end - start));
    if (!line.empty()) {
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  // Blank editor lines were skipped above, so emptying a cue's line counts as removing it and is
  // refused: the remaining texts would otherwise slide onto the wrong timings.
  if (lines.size() != cues.size()) {
    throw ReviewError(std::string(kLineCountChangedMessage));
  }
  std::string rebuilt;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    rebuilt +=
        (i == 0 ? "" : "\n\n") + std::to_string(i + 1) + "\n" + cues[i].timing + "\n" + lines[i];
  }
  // No cues and no lines give empty text, which rerender_review_item then refuses.
  if (!cues.empty()) {
    rebuilt += "\n";
  }
  return rebuilt;
}

std::string regenerate_subtitle(const fs::path& session, const std::string& segment_name,
                                const Json& clip_record, const Json& config) {
  const fs::path transcript =
      session_layout::processed_folder(session, segment_name) / session_layout::kTranscriptFileName;
  // The segment's transcript is the one source for new cues, so there is no falling back to the
  // SRT at hand.
  if (platform::checked_entry_kind(transcript) != platform::EntryKind::regular) {
    throw ReviewError("原始字幕已被清理，无法自动重建字幕");
  }
  const std::vector<cutter::Cue> lines =
      cutter::read_transcript_segments(Json{{"source_transcript", transcript.string()}});
  const double start = cutter::float_value(value_of(clip_record, "start"));
  // Prefers the end of the analysed part, so with an `end` of 135 and an `analysis_end` of 133.5
  // the subtitles are cut at 133.5 and the tail padding is left out. Records without that field
  // use `end`.
  const Json& analysis_end = value_of(clip_record, "analysis_end");
  const double end =
      cutter::float_value(analysis_end.is_null() ? value_of(clip_record, "end") : analysis_end);
  return srt_from_cues(cutter::clip_subtitles(lines, start, end), config);
}

// The lines arrive already remapped from the ranges, so no cutting by start and end is needed as
// in regenerate_subtitle.
std::string regenerate_multi_source_subtitle(const Json& source_ranges, const Json& config) {
  std::vector<cutter::Cue> cues;
  for (const Json& line : source_ranges::remap_source_range_subtitles(source_ranges)) {
    cues.push_back({cutter::float_value(value_of(line, "start")),
                    cutter::float_value(value_of(line, "end")),
                    json_text::as_text(value_of(line, "text"))});
  }
  return srt_from_cues(cues, config);
}

}  // namespace vosketra::review
