/*
 * Renders cut clips into final H.264 videos with subtitles and product labels burned in by FFmpeg,
 * for one clip, a folder or a whole session. For each clip the inputs are read and checked, a
 * "processing" record is written, the layers are built, and FFmpeg encodes into a private work
 * folder. Only a validated result moves into the final folder, after which the record becomes
 * "completed". Sessions loop over folders and folders over clips, sharing one parsed
 * configuration, and each render goes through the media scheduler. The first failure is noted in
 * the manifests and thrown on, ending the run.
 */
#include "clips/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "clips/clip_settings.hpp"
#include "clips/media_scheduler.hpp"
#include "clips/process_leftovers.hpp"
#include "clips/render_fingerprint.hpp"
#include "config/clip_duration.hpp"
#include "config/session_layout.hpp"
#include "config/source_ranges.hpp"
#include "config/step_manifest.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::renderer {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRecordLabel = "切片元数据";
constexpr std::string_view kFinalRecordLabel = "渲染元数据";
constexpr std::string_view kDescription = "成片渲染";
constexpr std::string_view kProgram = "ffmpeg";
// Seconds a source range may reach past the probed end of its file, as probed lengths and planned
// ends rarely agree exactly.
constexpr double kSourceEndTolerance = 0.5;
constexpr double kDurationTolerance = 1.0;

double round3(double value) { return numbers::round_decimals(value, 3); }

double seconds_of(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

using time_text::now_stamp;
using time_text::Stamp;

using json_text::member_or;

using clip_settings::ClipSettings;

// What a render stage reads from the configuration, once at its top. The configuration
// itself still serves the render slot and the product labels, whose sections other modules
// read.
struct RenderStage {
  // Held by reference, so the caller's configuration has to outlive the stage.
  const Json& config;
  ClipSettings settings;

  explicit RenderStage(const Json& configuration)
      : config(configuration), settings(ClipSettings::from_config(configuration)) {}
};

// Only a JSON boolean counts: the text "true" or the number 1 reads as false.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The cutter's readers raise CutterError; here the same texts are the renderer's errors.
template <class Operation>
decltype(auto) as_renderer_error(Operation&& operation, std::string_view prefix = "") {
  try {
    return std::forward<Operation>(operation)();
  } catch (const cutter::CutterError& error) {
    // Only CutterError is translated; other exceptions pass through with their own type.
    throw RendererError(std::string(prefix) + error.what());
  }
}

Json read_record(const fs::path& path, std::string_view label) {
  return as_renderer_error([&] { return cutter::read_document(path, label); });
}

using logging::log_info;

std::string path_text(const fs::path& path) { return utils::resolve_path(path).string(); }

enum class InputKind { direct_source, encoded_cut, multi_source };

// What the steps before the render learned about the clip.
struct ClipInputs {
  Json clip;
  InputKind kind = InputKind::encoded_cut;
  Json ranges;  // normalised, multi-source only
  // For a multi-source clip this is still the clip's own video, while FFmpeg reads the files of
  // the ranges instead.
  fs::path input_video;
  cutter::MediaInfo input_info;
  // One entry for each range, at the same index as in ranges; empty for the other kinds.
  std::vector<cutter::MediaInfo> range_media;
  // The measured length of an encoded cut, or the clip record's planned duration for the kinds
  // still to be cut from their sources.
  double rendered_duration = 0.0;
  std::vector<cutter::Cue> cues;
};

// Runs before the render writes its record, so a clip refused here leaves an earlier final and its
// record as they were. The steps go from cheap to costly: the record's fields first, then the
// probes, then the limits that need the probed lengths.
ClipInputs read_inputs(const fs::path& clip_path, const clip_duration::DurationBounds& bounds,
                       const logging::Logger& logger, bool include_subtitles) {
  ClipInputs inputs;
  inputs.clip = read_record(clip_path, kRecordLabel);
  const Json& clip = inputs.clip;
  if (member_or(clip, "status", Json()) != "completed") {
    throw RendererError("切片还没有生成完成");
  }
  const bool multi = is_true(member_or(clip, "multi_source", false));
  // The multi-source flag wins when a record carries both.
  inputs.kind = multi ? InputKind::multi_source
                      : (is_true(member_or(clip, "direct_source", false)) ? InputKind::direct_source
                                                                          : InputKind::encoded_cut);
  if (multi) {
    source_ranges::NormalizeOptions options;
    options.default_product_id = json_text::as_text(member_or(clip, "product_key", "unknown"));
    // A range whose file is gone is refused here, before any probe or encoder starts.
    options.require_files = true;
    try {
      inputs.ranges =
          source_ranges::normalize_source_ranges(member_or(clip, "source_ranges", Json()), options);
    } catch (const source_ranges::SourceRangeError& error) {
      throw RendererError(std::string("非连续混剪来源无效：") + error.what());
    }
  }
  const Json video = member_or(clip, "video", Json());
  if (!video.is_string()) {
    throw RendererError("切片元数据缺少video路径");
  }
  inputs.input_video = utils::resolve_path(video.get<std::string>());
  if (platform::checked_entry_kind(inputs.input_video) != platform::EntryKind::regular) {
    throw RendererError("切片视频不存在：" + inputs.input_video.string());
  }
  // One wrapper around all the probes gives each failure the same prefix and error type.
  as_renderer_error(
      [&] {
        inputs.input_info = cutter::probe_media(inputs.input_video);
        // For the other kinds ranges is null, which iterates as empty, so only the clip's own
        // video is probed.
        for (const Json& range : inputs.ranges) {
          inputs.range_media.push_back(cutter::probe_media(
              json_text::as_text(range["provenance"].value("source_path", Json("")))));
        }
      },
      "读取切片视频失败：");
  for (std::size_t i = 0; i < inputs.range_media.size(); ++i) {
    const double end = cutter::float_value(inputs.ranges[i].value("source_end", Json(0)));
    // For a source of 120.0 seconds an end at 120.4 passes and one at 120.6 is refused. The
    // message counts ranges from 1.
    if (end > inputs.range_media[i].duration_seconds + kSourceEndTolerance) {
      throw RendererError(fmt::format("第{}个来源范围超出原片时长", i + 1));
    }
  }
  inputs.rendered_duration = inputs.kind == InputKind::encoded_cut
                                 ? inputs.input_info.duration_seconds
                                 : cutter::float_value(member_or(clip, "duration", 0));
  // Both limits are allowed values; the check uses the length chosen just above, so an encoded cut
  // is judged by its file and not by its record.
  if (inputs.rendered_duration < bounds.minimum || inputs.rendered_duration > bounds.maximum) {
    throw RendererError(fmt::format(
        "成片时长必须在{}–{}秒之间，当前为{:.3f}秒", numbers::shortest_text(bounds.minimum),
        numbers::shortest_text(bounds.maximum), inputs.rendered_duration));
  }
  // A missing subtitle path matters only when subtitles are wanted. A file without cues only
  // warns, because a product label alone is still enough to render.
  if (include_subtitles) {
    const Json subtitle = member_or(clip, "subtitle", Json());
    if (!subtitle.is_string()) {
      throw RendererError("切片元数据缺少subtitle路径");
    }
    inputs.cues = read_srt(subtitle.get<std::string>());
    if (inputs.cues.empty() && logger) {
      logger->warn("SRT中没有可渲染字幕");
    }
  }
  return inputs;
}

// The id goes into the name of the final files; a record without one is treated as clip 1.
std::int64_t clip_id(const Json& clip) {
  const Json id = member_or(clip, "id", Json());
  return id.is_null() ? 1 : cutter::int_value(id);
}

// The record's fields in their file order, as they stand when the render begins.
Json processing_record(const fs::path& clip_path, const ClipInputs& inputs,
                       const fs::path& output_video, const cutter::EncoderRequest& request,
                       const Stamp& started) {
  const Json& clip = inputs.clip;
  const bool multi = inputs.kind == InputKind::multi_source;
  Json record = Json::object();
  record["schema_version"] = 1;
  // A process killed during the render leaves this status on disk. final_still_current accepts
  // only "completed", so the next run renders the clip again.
  record["status"] = "processing";
  record["source_metadata"] = path_text(clip_path);
  record["source_video"] = inputs.input_video.string();
  record["multi_source"] = multi;
  // The ranges as normalised, with the original source paths and not the ones HeldSources hands to
  // FFmpeg.
  record["source_ranges"] = multi ? inputs.ranges : Json(nullptr);
  record["source_ranges_fingerprint"] = member_or(clip, "source_ranges_fingerprint", nullptr);
  record["output_video"] = path_text(output_video);
  record["product_key"] = member_or(clip, "product_key", "unknown");
  record["product_name"] = member_or(clip, "product_name", "未知产品");
  // A clip that says nothing about how its product was found is recorded as not approval safe.
  record["product_resolution"] =
      member_or(clip, "product_resolution", Json{{"mode", "unknown"}, {"approval_safe", false}});
  record["product_label"] = nullptr;
  record["subtitle_count"] = inputs.cues.size();
  record["subtitle_page_count"] = 0;
  record["requested_encoder"] = request.chosen;
  // Null until an encode succeeds: the encoder that did the work may differ from the requested one
  // after a fallback.
  record["encoder"] = nullptr;
  cutter::set_fallback_fields(record, std::nullopt);
  record["encoder_preference_auto"] = request.automatic;
  record["render_total_seconds"] = nullptr;
  record["render_encode_seconds"] = nullptr;
  record["render_non_encode_seconds"] = nullptr;
  record["render_realtime_factor"] = nullptr;
  record["encoder_attempt_count"] = 0;
  record["started_at"] = started.local;
  record["started_at_utc"] = started.utc;
  record["completed_at"] = nullptr;
  record["completed_at_utc"] = nullptr;
  record["output_info"] = nullptr;
  record["error"] = nullptr;
  return record;
}

// Used on success and on failure, replacing the empty timing fields of the processing record. The
// total runs from the start of render_clip_in_slot, so it includes reading the inputs and building
// layers but not the time spent before the scheduler calls in.
void set_timing(Json& record, double rendered_duration, Clock::time_point started,
                const cutter::EncodeJob::Timing& timing) {
  const Json metrics =
      render_performance_metrics(rendered_duration, seconds_of(Clock::now() - started),
                                 seconds_of(timing.encode_time), timing.attempts);
  for (const auto& [key, value] : metrics.items()) {
    record[key] = value;
  }
}

// Twelve seconds for each whole second of video, but at least 300: a clip of 20.9 seconds gives
// 240 and gets 300, one of 60 seconds gets 720.
std::chrono::seconds render_timeout(double rendered_duration) {
  return std::chrono::seconds(
      std::max<std::int64_t>(300, static_cast<std::int64_t>(rendered_duration) * 12));
}

// The frame a render produces and how its source is shaped into it.
struct RenderPlan {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  // The clip record's duration, not a measured one; direct and multi-source renders are cut to it
  // and validated against it.
  double record_duration = 0.0;
  std::optional<SourceFilter> source_filter;  // direct sources only
  bool enhancement_applied = false;
};

// An encoded cut keeps its own frame; a direct or multi-source render takes the configured
// output frame, and whether the source is enhanced follows from its size.
RenderPlan plan_render(const ClipInputs& inputs, const ClipSettings& settings) {
  const clip_settings::EnhancementSettings& enhancement = settings.rendering.source_enhancement;
  const bool cut = inputs.kind == InputKind::encoded_cut;
  RenderPlan plan;
  // Set for every kind, but render_command passes it on only for direct and multi-source renders.
  plan.fps = settings.output.fps;
  plan.width = cut ? inputs.input_info.video.width : settings.output.width;
  plan.height = cut ? inputs.input_info.video.height : settings.output.height;
  plan.record_duration = cutter::float_value(member_or(inputs.clip, "duration", 0));
  if (inputs.kind == InputKind::direct_source) {
    plan.source_filter =
        build_source_video_filter(inputs.input_info.video.width, inputs.input_info.video.height,
                                  plan.width, plan.height, enhancement);
    plan.enhancement_applied = plan.source_filter->enhancement_applied;
  } else if (inputs.kind == InputKind::multi_source) {
    // One range that qualifies is enough to mark the whole final as enhanced.
    plan.enhancement_applied = std::any_of(
        inputs.range_media.begin(), inputs.range_media.end(), [&](const cutter::MediaInfo& media) {
          return source_enhancement_applies(media.video.width, media.video.height, enhancement);
        });
  }
  return plan;
}

// The videos FFmpeg reads, held open from before it starts until it has exited: the clip's
// video, or each source range's video with the ranges naming them by the paths FFmpeg is given.
struct HeldSources {
  // Keeps the opened inputs alive; the paths below come from these entries, so the object has to
  // live as long as any FFmpeg run that uses them.
  std::vector<platform::ProgramInput> files;
  fs::path video;
  // A private copy whose source paths are rewritten below, so the ranges written to the record
  // keep the original ones.
  Json ranges;

  explicit HeldSources(const ClipInputs& inputs) : ranges(inputs.ranges) {
    if (inputs.kind != InputKind::multi_source) {
      // The path is taken from the opened input and not from the name in the record, so FFmpeg is
      // given the file that was opened here.
      video = files.emplace_back(platform::ProgramInput::open(inputs.input_video)).path();
      return;
    }
    // Files are opened per range and not per name: two ranges of one video open it twice.
    for (Json& range : ranges) {
      Json& provenance = range["provenance"];
      const std::string source = json_text::as_text(provenance.value("source_path", Json("")));
      provenance["source_path"] =
          files.emplace_back(platform::ProgramInput::open(source)).path().string();
    }
  }
};

// The FFmpeg command that renders `inputs` from `sources` with `layers` into `temporary` with
// `encoder`.
std::vector<std::string> render_command(const ClipInputs& inputs, const HeldSources& sources,
                                        const RenderPlan& plan, const std::vector<Layer>& layers,
                                        const fs::path& temporary, const std::string& encoder,
                                        const ClipSettings& settings) {
  // The encoder is a parameter because a fallback attempt needs the same command with another
  // encoder; everything else stays equal between attempts.
  const clip_settings::RenderSettings& rendering = settings.rendering;
  // Here the ranges and their probe results are matched by index, so both must keep the order in
  // which read_inputs filled them.
  if (inputs.kind == InputKind::multi_source) {
    return build_multi_source_render_command(kProgram, sources.ranges, inputs.range_media, layers,
                                             temporary, encoder, plan.record_duration, plan.width,
                                             plan.height, plan.fps, rendering);
  }
  const Json& clip = inputs.clip;
  SingleSourceOptions options;
  options.encoder = encoder;
  options.has_audio = inputs.input_info.audio.has_value();
  // The codec can be read only when the probe found an audio stream; otherwise the option keeps
  // its default.
  if (options.has_audio) {
    options.audio_codec = inputs.input_info.audio->codec;
  }
  if (inputs.kind == InputKind::direct_source) {
    options.start = cutter::float_value(member_or(clip, "start", 0));
    options.duration = plan.record_duration;
    options.base_filter = plan.source_filter->filter;
    options.output_fps = plan.fps;
    // The fade is limited to the tail padding, so it does not reach back into the clip's main
    // part. With a fade of 1.5 and a padding of 0.8 it lasts 0.8 seconds; without padding, or with
    // a negative value, it is 0.
    options.audio_fade_out_seconds =
        std::max(0.0, std::min(settings.cutting.audio_fade_out_seconds,
                               cutter::float_value(member_or(clip, "tail_padding_seconds", 0.0))));
  } else {
    // An encoded cut is rendered whole: no start offset is set, and the length is the probed one.
    options.duration = inputs.input_info.duration_seconds;
  }
  return build_render_command(kProgram, sources.video, layers, temporary, options, rendering);
}

// Whether the final already on disk stands: completed, and for a multi-source clip rendered
// from the same plan of ranges.
// The folder of `output_video`, made when missing and held open, with what killed processes
// left in it (and their text layers) removed.
platform::ContainedDir hold_final_folder(const fs::path& output_video, std::string_view stem) {
  // The folder has to exist before it can be opened and held.
  platform::create_folders(output_video.parent_path());
  platform::ContainedDir folder = platform::open_parent_for_writing(output_video);
  // A killed process's partial output and text layers would otherwise stay for good.
  process_leftovers::remove_dead_temporary_outputs(folder, stem);
  process_leftovers::remove_dead_temporary_folders(kRenderAssetPrefix);
  return folder;
}

// Moves the checked output from the work folder into the held final folder as `output_video`,
// refusing (PathEscapeError) when the folder now reached by that name is another one: the
// render was asked for the folder it checked.
void place_output(const platform::ContainedDir& work, const platform::ContainedDir& final_folder,
                  const fs::path& output_video, cutter::MediaInfo& info) {
  // The folder is opened by name once more and its identity compared with the held one; equal path
  // text would not show that another folder now sits there.
  if (platform::open_parent_for_writing(output_video).id() != final_folder.id()) {
    throw platform::PathEscapeError("目录已被替换：" + final_folder.path().string(), EXDEV);
  }
  const std::string name = output_video.filename().string();
  // The file has the same name in both folders, so the render must write its temporary output
  // under the final's file name. render_clip_in_slot builds its temporary path that way.
  cutter::move_checked_output(work.path_for_programs() / name, output_video, info,
                              cutter::HeldMove{[&] { work.move_to(name, final_folder, name); },
                                               final_folder.path_for_programs() / name});
}

// Compares the status and, for multi-source clips, the fingerprint of the ranges. Changed
// subtitles or settings do not count here; rendering again after such a change takes
// options.force.
bool final_still_current(const Json& existing, const ClipInputs& inputs) {
  const bool same_plan = inputs.kind != InputKind::multi_source ||
                         member_or(existing, "source_ranges_fingerprint", Json()) ==
                             member_or(inputs.clip, "source_ranges_fingerprint", Json());
  return member_or(existing, "status", Json()) == "completed" && same_plan;
}

// The order matters: inputs and encoder are settled first, then an existing final may end the
// work, then a dry run returns, and only after that are work folder and record created. Once the
// processing record is written, success and failure both update it.
Json render_clip_in_slot(const fs::path& clip_path, const RenderStage& stage,
                         const logging::Logger& logger, const std::optional<fs::path>& output_dir,
                         const RenderOptions& options) {
  const bool include_subtitles = options.include_subtitles;
  const bool dry_run = options.dry_run;
  const ClipSettings& settings = stage.settings;
  const Clock::time_point started = Clock::now();
  const ClipInputs inputs =
      read_inputs(clip_path, settings.final_duration, logger, include_subtitles);
  const Json& clip = inputs.clip;
  const std::int64_t id = clip_id(clip);
  // Without a given folder the final goes into the final folder beside the clip record itself.
  const fs::path folder = utils::resolve_path(
      output_dir ? *output_dir
                 : session_layout::final_folder(utils::resolve_path(clip_path).parent_path()));
  const std::string stem = session_layout::final_stem(id);
  const fs::path output_video = folder / (stem + ".mp4");
  const fs::path record_path = folder / (stem + ".json");

  // Settled before the dry run returns, since its result reports the chosen encoder.
  const cutter::EncoderRequest request = cutter::resolve_encoder_request(
      options.encoder, settings.rendering,
      [](std::string_view requested) { return choose_encoder(requested); });

  std::error_code error;
  // Everything the render puts in the final folder goes through the folder held here, never
  // by a name that a folder swapped for a link meanwhile would send elsewhere.
  std::optional<platform::ContainedDir> final_folder;
  // A dry run must not create or tidy folders, so it leaves this empty. The later uses of the held
  // folder are sound because a dry run has returned before them.
  if (!dry_run) {
    final_folder.emplace(hold_final_folder(output_video, stem));
  }
  // Both files are needed: a video without its record is rendered again. The test comes before the
  // dry-run branch, so a dry run also returns the existing record for a finished clip.
  if (!options.force && fs::exists(output_video, error) && fs::exists(record_path, error)) {
    Json existing = read_record(record_path, kFinalRecordLabel);
    if (final_still_current(existing, inputs)) {
      log_info(logger, "跳过已完成成片：" + output_video.string());
      return existing;
    }
  }
  if (dry_run) {
    log_info(logger, fmt::format("渲染干运行：{} | 字幕={}条",
                                 inputs.input_video.filename().string(), inputs.cues.size()));
    return Json{{"status", "dry_run"},
                {"video", inputs.input_video.string()},
                {"subtitle_count", inputs.cues.size()},
                {"encoder_preference", request.chosen}};
  }

  // The layer folder is owned from the moment it exists, so every way out removes it.
  const RenderAssetDirectory layer_dir(id);
  // FFmpeg opens its output by name: it is given its private folder inside the held final
  // folder by a path that reaches that very folder, so nothing it writes can land elsewhere,
  // and the checked output is moved into place on the same volume without a copy.
  process_leftovers::WorkFolder work(*final_folder, stem);
  // Named like the final file, because place_output moves it under that same name.
  const fs::path temporary = work.folder().path_for_programs() / output_video.filename();

  Json record = processing_record(clip_path, inputs, output_video, request, now_stamp());
  // This replaces the record of an earlier render, while an earlier video stays in place until
  // place_output.
  utils::write_json(record_path, record);

  // Declared outside the try block so that the failure record can also show the attempts and
  // encode time gathered so far.
  cutter::EncodeJob::Timing timing;
  try {
    const RenderPlan plan = plan_render(inputs, settings);
    const std::optional<Json> label = resolve_product_label(clip, stage.config);
    const Assets assets = build_assets(clip, inputs.cues, settings.rendering, layer_dir.path(),
                                       {plan.width, plan.height, label}, include_subtitles);
    record["product_label"] = assets.product_label ? *assets.product_label : Json(nullptr);
    record["subtitle_page_count"] = assets.subtitle_page_count;
    // With nothing to burn in, the render is refused. That happens when the clip has no product
    // label and its subtitles are empty or not wanted.
    if (assets.layers.empty()) {
      throw RendererError("没有字幕或产品批准文号需要渲染");
    }
    log_info(logger, fmt::format("开始渲染：{} | 图层{}个", inputs.input_video.filename().string(),
                                 assets.layers.size()));

    const HeldSources sources(inputs);
    cutter::EncodeJob job;
    job.input_path = inputs.input_video;
    job.temporary_output = temporary;
    // Captures the locals of this block by reference, so the job must not be kept beyond it.
    job.build_command = [&](const std::string& encoder) {
      return render_command(inputs, sources, plan, assets.layers, temporary, encoder, settings);
    };
    job.description = std::string(kDescription);
    job.timeout = render_timeout(inputs.rendered_duration);
    job.raise = &media_probe::raise_as<RendererError>;
    job.logger = logger;
    job.timing = &timing;
    const auto attempts =
        cutter::encoder_attempts(request.chosen, std::nullopt, request.fallback());
    const cutter::EncodeResult encoded =
        cutter::run_encoder_attempts(attempts, request.fallback(), job);

    // The file is checked while it is still in the work folder, so a bad render does not replace
    // an earlier final. An encoded cut is measured against its input's probed length, the other
    // kinds against the planned duration.
    cutter::MediaInfo info = validate_rendered_video(
        temporary, {inputs.kind == InputKind::encoded_cut ? inputs.input_info.duration_seconds
                                                          : plan.record_duration,
                    plan.width, plan.height});
    // Comes before the status changes, so the record says "completed" only when the video is
    // already at its final path.
    place_output(work.folder(), *final_folder, output_video, info);

    record["status"] = "completed";
    record["encoder"] = encoded.encoder;
    cutter::set_fallback_fields(record, encoded.fallback);
    const Stamp completed = now_stamp();
    record["completed_at"] = completed.local;
    record["completed_at_utc"] = completed.utc;
    record["output_info"] = cutter::to_json(info);
    // This member and the fingerprint are added only on success; a processing or failed record
    // lacks both.
    record["source_enhancement_applied"] = plan.enhancement_applied;
    set_timing(record, inputs.rendered_duration, started, timing);
    // Lets a later acceptance tell whether this video still shows the clip record.
    record[std::string(render_fingerprint::kFingerprintKey)] =
        render_fingerprint::inputs_fingerprint(clip, inputs.cues, label ? *label : Json(nullptr),
                                               stage.config, include_subtitles);
    utils::write_json(record_path, record);
    log_info(logger, "成片渲染完成：" + output_video.string());
    return record;
  } catch (const std::exception& failure) {
    // A render that filled the disk leaves no room for its failure record until the partial
    // output is gone.
    work.remove();
    record["status"] = "failed";
    record["error"] = media_probe::sanitize_process_detail(failure.what(), 2000);
    set_timing(record, inputs.rendered_duration, started, timing);
    // The quiet form is used because the original error is about to be thrown on and should not be
    // replaced by one from writing the record.
    utils::write_json_quietly(record_path, record);
    throw;
  }
}

// A dry run has no output, so its video is null. A finished clip skipped during a dry run keeps
// the status "completed" and therefore its path.
Json clip_result(const fs::path& clip_path, const Json& rendered) {
  const Json status = member_or(rendered, "status", Json());
  return Json{{"clip", clip_path.filename().string()},
              {"status", status},
              {"video",
               status == "dry_run" ? Json(nullptr) : member_or(rendered, "output_video", nullptr)}};
}

// The key is "clip" in a folder manifest and "segment" in a session manifest.
Json failure_result(const char* key, const std::string& name, const std::exception& error) {
  return Json{{key, name}, {"status", "failed"}, {"error", error.what()}};
}

Json render_one(const fs::path& clip_path, const RenderStage& stage, const logging::Logger& logger,
                const std::optional<fs::path>& output_dir, const RenderOptions& options) {
  // A finished (or failed) clip reaches the review centre at the next poll, mid-stage too.
  const struct Announce {
    const fs::path& clip;
    // Runs on return and while an exception unwinds, after the scheduler call has ended, so the
    // clip's record has already reached its last state when the change is announced.
    ~Announce() { tree_changes::announce_clip_change(clip); }
  } announce{clip_path};
  // Reading the clip record happens inside the callable too, so a render works from the files as
  // they are when the scheduler starts it.
  return media_scheduler::serialized_media_render(stage.config, logger, [&] {
    return render_clip_in_slot(clip_path, stage, logger, output_dir, options);
  });
}

// Declared ahead because render_directory calls it before the second unnamed namespace block
// defines it; both blocks are the same namespace.
Json render_folder(const fs::path& clips_dir, const RenderStage& stage,
                   const logging::Logger& logger, const RenderOptions& options);

}  // namespace

// The choice itself is the cutter's; this supplies the messages and makes failures a
// RendererError.
std::string choose_encoder(std::string_view requested, cutter::HardwareProbe probe) {
  static constexpr cutter::EncoderChoiceTexts kTexts{
      "FFmpeg不支持编码器：", "FFmpeg没有可用的H.264编码器", &media_probe::raise_as<RendererError>};
  return cutter::choose_h264_encoder(requested, probe, kTexts);
}

Json render_clip(const fs::path& clip_path, const Json& config, const logging::Logger& logger,
                 const std::optional<fs::path>& output_dir, const RenderOptions& options) {
  return render_one(clip_path, RenderStage(config), logger, output_dir, options);
}

// A folder that cannot be opened gives an empty list, which the callers treat as having no clips.
// Finals are kept out by their stem: clip_3.json is taken, clip_3_final.json is not.
std::vector<fs::path> find_clip_metadata(const fs::path& clips_dir) {
  std::vector<fs::path> records;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(clips_dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::string stem = entry.path().stem().string();
    if (entry.is_regular_file(error) && name.starts_with(session_layout::kClipPrefix) &&
        name.ends_with(".json") && !stem.ends_with("_final")) {
      records.push_back(entry.path());
    }
  }
  // The order is by text and not by number: clip_10.json comes before clip_2.json.
  std::sort(records.begin(), records.end());
  return records;
}

Json render_directory(const fs::path& clips_dir, const Json& config, const logging::Logger& logger,
                      const RenderOptions& options) {
  return render_folder(clips_dir, RenderStage(config), logger, options);
}

namespace {

// Renders the clips one after another and throws on at the first failure, so later clips are not
// tried. The manifest is written at the start and again at the end or on failure; between those
// points the file still shows its starting counts.
Json render_folder(const fs::path& clips_dir, const RenderStage& stage,
                   const logging::Logger& logger, const RenderOptions& options) {
  const bool dry_run = options.dry_run;
  const fs::path directory = utils::resolve_path(clips_dir);
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    throw RendererError("clips目录不存在：" + directory.string());
  }
  const std::vector<fs::path> records = find_clip_metadata(directory);
  // An empty folder is an error here, which is why render_session filters such folders out
  // beforehand.
  if (records.empty()) {
    throw RendererError("clips目录中没有clip_*.json");
  }
  const fs::path final_dir = session_layout::final_folder(directory);
  const fs::path manifest_path = final_dir / kFolderManifestName;
  const Stamp started = now_stamp();
  Json manifest{{"schema_version", 1},
                {"status", dry_run ? "dry_run" : "processing"},
                {"clips_directory", directory.string()},
                {"started_at", started.local},
                {"started_at_utc", started.utc},
                {"completed_at", nullptr},
                {"completed_at_utc", nullptr},
                {"total", records.size()},
                {"completed", 0},
                {"failed", 0},
                {"results", Json::array()}};
  if (!dry_run) {
    // Needed already at this point, since the manifest goes into this folder before the first
    // clip's render would create it.
    fs::create_directories(final_dir);
    utils::write_json(manifest_path, manifest);
  }
  for (const fs::path& record : records) {
    try {
      const Json rendered = render_one(record, stage, logger, final_dir, options);
      // Counts each clip that returned without an error, including finals that were skipped as
      // already done and clips of a dry run.
      manifest["completed"] = manifest["completed"].get<int>() + 1;
      manifest["results"].push_back(clip_result(record, rendered));
    } catch (const std::exception& failure) {
      manifest["failed"] = manifest["failed"].get<int>() + 1;
      manifest["results"].push_back(failure_result("clip", record.filename().string(), failure));
      if (!dry_run) {
        // Written before the exception leaves, so the manifest on disk names the clip that ended
        // the run.
        utils::write_json_quietly(manifest_path, manifest);
      }
      throw;
    }
  }
  if (!dry_run) {
    step_manifest::complete(manifest);
    utils::write_json(manifest_path, manifest);
  }
  return manifest;
}

}  // namespace

// Works through the session's segment folders in path order under one manifest in the clips
// folder. A failing folder ends the session; finals completed before it stay on disk, and a later
// run skips them unless options.force is set.
Json render_session(const fs::path& session_dir, const Json& config, const logging::Logger& logger,
                    const RenderOptions& options) {
  const bool dry_run = options.dry_run;
  const fs::path session = utils::resolve_path(session_dir);
  std::error_code error;
  if (!fs::is_directory(session, error)) {
    throw RendererError("会话目录不存在：" + session.string());
  }
  const fs::path clips = session_layout::clips_folder(session);
  if (!fs::is_directory(clips, error)) {
    throw RendererError("会话还没有clips目录");
  }
  std::vector<fs::path> folders;
  // Folders without clip records are left out, as render_folder would throw on them and end the
  // whole session.
  for (const auto& entry : fs::directory_iterator(clips, error)) {
    if (entry.is_directory(error) &&
        session_layout::is_segment_name(entry.path().filename().string()) &&
        !find_clip_metadata(entry.path()).empty()) {
      folders.push_back(entry.path());
    }
  }
  std::sort(folders.begin(), folders.end());
  const fs::path manifest_path = clips / kSessionManifestName;
  // Built once for all folders, so a session renders every segment with the same settings.
  const RenderStage stage(config);
  Json manifest = step_manifest::start_session(session, dry_run ? "dry_run" : "processing");
  manifest["total_segment_directories"] = folders.size();
  manifest["completed_segment_directories"] = 0;
  manifest["failed_segment_directories"] = 0;
  manifest["total_videos"] = 0;
  manifest["results"] = Json::array();
  // Shared by the empty session and the normal end. The failure path does not call it, so a
  // session that stopped early is not marked as complete.
  auto finish = [&] {
    step_manifest::complete(manifest);
    if (!dry_run) {
      utils::write_json(manifest_path, manifest);
    }
  };
  if (!dry_run) {
    utils::write_json(manifest_path, manifest);
  }
  // A session with nothing to render is a normal outcome and gets a finished manifest, unlike a
  // single folder without clips.
  if (folders.empty()) {
    finish();
    log_info(logger, "会话没有需要渲染的候选切片");
    return manifest;
  }
  for (const fs::path& folder : folders) {
    const std::string segment = folder.filename().string();
    try {
      const Json folder_manifest = render_folder(folder, stage, logger, options);
      manifest["completed_segment_directories"] =
          manifest["completed_segment_directories"].get<int>() + 1;
      // Adds the folder's completed count, so skipped finals are part of the total.
      manifest["total_videos"] =
          manifest["total_videos"].get<int>() + folder_manifest["completed"].get<int>();
      // In a dry run the path only tells where the folder's manifest would be, because
      // render_folder writes none then.
      manifest["results"].push_back(Json{
          {"segment", segment},
          {"status", folder_manifest["status"]},
          {"manifest", (session_layout::final_folder(folder) / kFolderManifestName).string()}});
    } catch (const std::exception& failure) {
      manifest["failed_segment_directories"] =
          manifest["failed_segment_directories"].get<int>() + 1;
      manifest["results"].push_back(failure_result("segment", segment, failure));
      if (!dry_run) {
        utils::write_json_quietly(manifest_path, manifest);
      }
      throw;
    }
  }
  finish();
  return manifest;
}

// Checks the encoded file itself instead of relying on FFmpeg's exit: codec, frame size and length
// have to fit the plan. The caller must run it before the file is moved into place.
cutter::MediaInfo validate_rendered_video(const fs::path& video_path,
                                          const ExpectedVideo& expected) {
  const cutter::MediaInfo info =
      as_renderer_error([&] { return cutter::probe_media(video_path); }, "成片校验失败：");
  // A stream whose codec the probe could not name counts as an empty text and is refused.
  if (info.video.codec.value_or("") != "h264") {
    throw RendererError("成片编码不是H.264：" + info.video.codec.value_or(""));
  }
  if (info.video.width != expected.width || info.video.height != expected.height) {
    throw RendererError("成片分辨率发生变化");
  }
  // For an expected 45.0 seconds, 46.0 still passes and 46.2 is refused; the test works in both
  // directions.
  if (std::abs(info.duration_seconds - expected.duration_seconds) > kDurationTolerance) {
    throw RendererError("成片时长偏差超过1秒");
  }
  return info;
}

// The real-time factor is video length over encode time, so above 1 means faster than playback. A
// 60-second video with 24 seconds in total and 20 in the encoder gives 4 seconds outside it and a
// factor of 3.0. The time outside the encoder is held at zero or more.
Json render_performance_metrics(double rendered_duration, double total_seconds,
                                double encode_seconds, int attempt_count) {
  const double total = round3(total_seconds);
  const double encode = round3(encode_seconds);
  // Tests the rounded encode time: when no attempt ran, or one ended in under half a millisecond,
  // the factor is null instead of a division by zero or a huge number.
  const Json factor = rendered_duration > 0 && encode > 0
                          ? Json(round3(rendered_duration / encode_seconds))
                          : Json(nullptr);
  return Json{{"render_total_seconds", total},
              {"render_encode_seconds", encode},
              {"render_non_encode_seconds", round3(std::max(0.0, total_seconds - encode_seconds))},
              {"render_realtime_factor", factor},
              {"encoder_attempt_count", attempt_count}};
}

}  // namespace vosketra::renderer
