/*
 * Carries a recorded segment from raw file to published clips in two steps that the queue calls
 * separately. The first step extracts audio, transcribes it, settles the product and analyses the
 * text; its clip count, or nullopt, tells the queue whether rendering follows. The second step
 * cuts, renders, checks and publishes. The steps share no memory: they meet in folders named after
 * the segment, above all in the analysis file that the first leaves behind and the second cuts
 * from. Progress goes through the queue's status records, and a stage that throws ends its step
 * there.
 */
#include "roles/stage_chains.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "capture/post_process.hpp"
#include "capture/product_classifier_lock.hpp"
#include "capture/product_filter.hpp"
#include "capture/segment_check.hpp"
#include "clips/cutter.hpp"
#include "clips/cutter_media.hpp"
#include "clips/opening_review.hpp"
#include "clips/quality_control.hpp"
#include "clips/quality_mode.hpp"
#include "clips/renderer.hpp"
#include "config/anchors.hpp"
#include "config/automation_settings.hpp"
#include "config/session_layout.hpp"
#include "config/task_store.hpp"
#include "config/video_preferences.hpp"
#include "review/publisher.hpp"
#include "roles/cleanup.hpp"
#include "speech/analyzer.hpp"
#include "speech/corrector.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::stage_chains {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::object_or_empty;
using json_text::text_or;
using processing_queue::PreprocessJob;
using processing_queue::RenderJob;
using processing_queue::SegmentProcessingError;
using processing_queue::SegmentProcessingQueue;
using task_store::TaskStage;
using task_store::TaskStatus;

// Bounds how many leading candidates no_clip_details looks at, not how many reasons it finds.
constexpr std::size_t kShownRejectionReasons = 3;
constexpr std::size_t kRejectionReasonLength = 500;
constexpr std::string_view kUnknownProduct = "未知产品";

// The transcriber's engine with the record it was loaded with, so every transcript names the
// engine that made it and the release goes back through the transcriber.
class LoadedSpeechModel : public speech_engine::SpeechEngine {
 public:
  explicit LoadedSpeechModel(transcriber::LoadedEngine loaded) : loaded_(std::move(loaded)) {}

  // Needs a held engine: unlike active_model_info, this dereferences it without a null check.
  Json transcribe(const fs::path& audio, const Json& options) override {
    return loaded_.engine->transcribe(audio, options);
  }
  std::optional<Json> active_model_info() const override {
    return loaded_.engine ? loaded_.engine->active_model_info() : std::nullopt;
  }
  void release(const logging::Logger& logger) override {
    transcriber::release_whisper_model(loaded_.engine, &loaded_.record, logger);
  }
  const Json& record() const { return loaded_.record; }

 private:
  transcriber::LoadedEngine loaded_;
};

// The queue hands out the plain SpeechEngine interface, so the cast finds out whether the load
// record is available. Another kind of engine is described by what it reports itself, or by an
// empty object when it reports nothing.
Json engine_record(const speech_engine::SpeechEngine& engine) {
  if (const auto* loaded = dynamic_cast<const LoadedSpeechModel*>(&engine)) {
    return loaded->record();
  }
  return engine.active_model_info().value_or(Json::object());
}

// Numbers taken from stage results: whole numbers, a missing or empty value counting as 0.
int whole(const Json& result, std::string_view key) {
  const Json* value = member(result, key);
  // The cast to int suits counts of clips and files. Byte totals do not go through here:
  // 3,000,000,000 deleted bytes would not fit a 32-bit int, which is why run_render_chain reads
  // deleted_bytes with int_value directly.
  return value == nullptr ? 0 : static_cast<int>(cutter::int_value(*value));
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

std::string stem_of(const fs::path& segment) { return segment.stem().string(); }

// The folder depends on the session and the file name without its extension, so two segments of
// one session need different stems to keep their results apart. clips_dir follows the same rule.
fs::path processed_dir(const fs::path& session, const fs::path& segment) {
  return session_layout::processed_folder(session, stem_of(segment));
}

fs::path clips_dir(const fs::path& session, const fs::path& segment) {
  return session_layout::clips_folder(session, stem_of(segment));
}

bool rejected(const Json& decision) {
  return text_or(decision, "status") == product_filter::STATUS_REJECTED;
}

std::string detected_product_name(const Json& decision) {
  return text_or(object_or_empty(decision, "detected_product"), "name", kUnknownProduct);
}

// A filtered segment ends as completed, not as failed, with zero clips and the whole decision
// attached. The callers return nullopt right afterwards, so this stays the last status the chain
// writes.
void write_filtered(SegmentProcessingQueue& queue, const PreprocessJob& job, const Json& decision) {
  queue.write_status(job.segment, job.session, TaskStatus::completed, TaskStage::filtered_product,
                     std::nullopt, Json{{"clip_count", 0}, {"product_filter", decision}});
}

bool quality_mode_session(const Json& config) {
  return video_preferences::processing_mode(config) == video_preferences::QUALITY_MODE;
}

// Fast mode asks for the delayed cleanup; quality mode keeps every segment, since a later
// plan over the whole session may still cut from any of them.
Json segment_cleanup(const RenderJob& job, const Json& config, const logging::Logger& logger,
                     const Json& published) {
  // The result has the same three keys as the failure result below, because the final status in
  // run_render_chain reads them whichever path was taken.
  if (quality_mode_session(config)) {
    return Json{
        {"status", "deferred_quality_global_search"}, {"deleted_files", 0}, {"deleted_bytes", 0}};
  }
  // By now the clips are published. An exception let through here would leave run_render_chain
  // before it writes the completed status, so a failed cleanup is turned into a result with zero
  // counts.
  try {
    return cleanup::cleanup_completed_segment(job.segment, job.session, config, logger, published);
  } catch (const std::exception& error) {
    logger->warn("空间清理已跳过：{} | {}", file_name(job.segment), error.what());
    return Json{{"status", cleanup::cleanup_status_text(cleanup::CleanupStatus::disabled)},
                {"deleted_files", 0},
                {"deleted_bytes", 0}};
  }
}

}  // namespace

Json no_clip_details(const Json& analysis) {
  const Json* candidates = member(analysis, "rejected_clips");
  // A missing or non-array value counts as no candidates, which selects the second no_clip_reason
  // text.
  const Json rejected_clips =
      candidates != nullptr && candidates->is_array() ? *candidates : Json::array();
  Json reasons = Json::array();
  // The limit applies to positions, so an entry that is no object or has a blank reason still uses
  // one up. With five rejected clips of which the second has no reason, the result holds two
  // reasons and a rejected_count of 5.
  for (std::size_t index = 0; index < rejected_clips.size() && index < kShownRejectionReasons;
       ++index) {
    const Json& entry = rejected_clips[index];
    if (!entry.is_object()) {
      continue;
    }
    const std::string reason = text::trim(text_or(entry, "rejection_reason"));
    if (!reason.empty()) {
      reasons.push_back(text::cut(reason, kRejectionReasonLength));
    }
  }
  const std::size_t count = rejected_clips.size();
  return Json{{"clip_count", 0},
              {"rejected_count", count},
              {"rejection_reasons", reasons},
              {"no_clip_reason", count > 0 ? std::to_string(count) + "个候选均未通过质量或合规复核"
                                           : std::string("模型未生成可用候选")}};
}

// A returned count is at least 1; zero or less ends in the no_clips status and nullopt. Each of
// the nullopt paths writes its final status first.
std::optional<int> run_preprocess_chain(SegmentProcessingQueue& queue, const PreprocessJob& job) {
  // A room's wanted products may have changed since this owner started: only that room's
  // monitor restarts, so the filter reads the rooms as saved now.
  const Json config = video_preferences::config_for_session(
      anchors::with_saved_anchors(queue.config()), job.session);
  const logging::Logger& logger = queue.logger();
  const std::string name = file_name(job.segment);

  // Looks for a rejection already stored for the session before any costly work, so later segments
  // of a rejected session skip audio extraction, the speech model and analysis.
  if (const auto stored = product_filter::read_filter_decision(job.session);
      stored && rejected(*stored)) {
    write_filtered(queue, job, *stored);
    logger->info("整场产品已被用户过滤，跳过分段：{}", name);
    return std::nullopt;
  }

  queue.write_status(job.segment, job.session, TaskStatus::processing, TaskStage::post_process);
  post_process::process_segment(job.segment, job.session, logger);
  // The audio is found by its fixed name in the processed folder rather than through a return
  // value, so post-processing has to have finished first.
  const fs::path audio = processed_dir(job.session, job.segment) / post_process::kAudioFile;

  queue.write_status(job.segment, job.session, TaskStatus::processing, TaskStage::transcription);
  speech_engine::SpeechEngine& model = queue.speech_model();
  // Correction, product detection and analysis all receive this one path. Correction therefore has
  // to come before the other two, or they would read the uncorrected text.
  const fs::path transcript = transcriber::output_paths(audio).json;
  transcriber::transcribe_audio(audio, config, model, engine_record(model), logger);
  // Reached only when transcription returned normally; an exception skips it.
  queue.mark_speech_model_used();

  // A seller who switched correction off still gets clips, from the uncorrected subtitles.
  if (corrector::correction_enabled(config)) {
    queue.write_status(job.segment, job.session, TaskStatus::processing, TaskStage::correction);
    corrector::correct_transcript(transcript, config, logger);
  } else {
    logger->info("字幕校对已在配置中关闭，使用原始字幕继续：{}", name);
  }

  // May come back empty when the transcript does not settle the product. The filter is asked even
  // then, and a rejection at this point spares the segment the analysis.
  std::optional<Json> product =
      product_classifier::resolve_session_product(job.session, transcript, config, logger);
  Json decision = product_filter::evaluate_product_filter(job.session, product, config);
  if (rejected(decision)) {
    write_filtered(queue, job, decision);
    logger->warn("检测到非用户所需产品：{}；已停止本场后续任务并请求结束录制",
                 detected_product_name(decision));
    return std::nullopt;
  }

  queue.write_status(job.segment, job.session, TaskStatus::processing, TaskStage::analysis);
  // Quality mode is given the session as well as the transcript, while fast mode works from this
  // segment's transcript alone. Both take the job's force flag and the product found so far, if
  // any.
  Json analysis =
      quality_mode_session(config)
          ? quality_mode::analyze_quality_session(transcript, job.session, config, logger,
                                                  {.force = job.force_analysis}, product)
          : analyzer::analyze_transcript(transcript, config, logger, {.force = job.force_analysis},
                                         product);

  // The analysis result serves as a second source for the product, used only if the transcript
  // gave none. The filter then runs again, since its first answer may have been given without a
  // product.
  if (!product) {
    product = product_classifier::lock_from_model_result(job.session, analysis, config, logger);
  }
  decision = product_filter::evaluate_product_filter(job.session, product, config);
  if (rejected(decision)) {
    write_filtered(queue, job, decision);
    logger->warn("大模型确认当前为非用户所需产品：{}；已停止本场后续任务并请求结束录制",
                 detected_product_name(decision));
    return std::nullopt;
  }

  const fs::path analysis_path = processed_dir(job.session, job.segment) / analyzer::kAnalysisFile;
  // Takes the path as well as the data because run_render_chain later hands this same file to the
  // cutter. The clip count is read from the returned analysis, not from the one before the product
  // was applied.
  analysis = product_classifier::apply_product_to_analysis(analysis, analysis_path, product);
  const int clip_count = whole(analysis, "clip_count");
  if (clip_count <= 0) {
    queue.write_status(job.segment, job.session, TaskStatus::completed, TaskStage::no_clips,
                       std::nullopt, no_clip_details(analysis));
    logger->info("分段没有合格候选，处理完成：{}", name);
    return std::nullopt;
  }
  queue.write_status(job.segment, job.session, TaskStatus::queued, TaskStage::render_waiting,
                     std::nullopt, Json{{"clip_count", clip_count}});
  return clip_count;
}

void run_render_chain(SegmentProcessingQueue& queue, const RenderJob& job) {
  // Uses the queue's own configuration without rereading the saved rooms, as no product filter
  // runs in this chain.
  const Json config = video_preferences::config_for_session(queue.config(), job.session);
  const logging::Logger& logger = queue.logger();
  const fs::path clips = clips_dir(job.session, job.segment);
  const fs::path analysis_path = processed_dir(job.session, job.segment) / analyzer::kAnalysisFile;
  auto stage = [&](TaskStage reached) {
    queue.write_status(job.segment, job.session, TaskStatus::processing, reached);
  };

  stage(TaskStage::cutting);
  const Json cut = cutter::cut_analysis(analysis_path, job.segment, config, logger, clips);

  stage(TaskStage::rendering);
  const Json rendered = renderer::render_directory(
      clips, config, logger,
      {.include_subtitles = automation_settings::automation_settings(config).render_subtitles});

  stage(TaskStage::quality_control);
  const Json checked = quality_control::quality_control_directory(clips, config, logger);
  // One failed video stops the whole segment before anything is published: four passed and one
  // failed still throws. Videos blocked by the opening review below are merely logged, and the
  // chain goes on.
  if (whole(checked, "failed_videos") > 0) {
    throw SegmentProcessingError("成片质检失败，已保留原始素材");
  }

  stage(TaskStage::opening_review);
  const Json reviewed =
      opening_review::opening_review_directory(clips, analysis_path, config, logger);
  if (const int blocked = whole(reviewed, "blocked_videos"); blocked > 0) {
    logger->warn("片头音画复核拦截{}条；其余合格成片继续发布", blocked);
  }

  stage(TaskStage::publishing);
  const Json published = publisher::publish_session(job.session, config, logger);
  // Counts finals in this segment's clips folder, whereas the publisher above was given the whole
  // session. The two numbers can therefore differ and are checked separately.
  const int durable = processing_queue::durable_final_count(clips);
  if (durable == 0) {
    throw SegmentProcessingError("没有通过质检并真实落盘的可预览样片");
  }
  const int published_videos = whole(published, "published_videos");
  // Zero published videos is acceptable while publishing waits for acceptance; otherwise it fails
  // the segment even though durable finals exist.
  if (!publisher::publish_waits_for_acceptance(config) && published_videos == 0) {
    throw SegmentProcessingError("样片或成片未发布到用户目录");
  }

  // Comes after both checks because cleanup may delete files: a segment that throws above never
  // reaches it.
  const Json cleaned = segment_cleanup(job, config, logger, published);
  // The clip_count here is the number the job was queued with, not a recount. With 5 planned and 4
  // durable finals, the record shows both figures.
  queue.write_status(
      job.segment, job.session, TaskStatus::completed, TaskStage::completed, std::nullopt,
      Json{{"clip_count", job.clip_count},
           {"cut_completed", whole(cut, "completed_clips")},
           {"render_completed", whole(rendered, "completed")},
           {"published_videos", published_videos},
           {"durable_final_videos", durable},
           {"quality_passed_videos", whole(checked, "passed_videos")},
           {"cleanup_status", text_or(cleaned, "status", "unknown")},
           {"cleanup_deleted_files", whole(cleaned, "deleted_files")},
           {"cleanup_deleted_bytes", cutter::int_value(cleaned.value("deleted_bytes", Json()))}});
  logger->info("分段完整成片完成：{} | {}条", file_name(job.segment), job.clip_count);
}

std::unique_ptr<speech_engine::SpeechEngine> load_speech_model(const Json& config,
                                                               const logging::Logger& logger) {
  // The wrapper type matters: engine_record recognises it and can then pass the load record on to
  // the transcriber.
  return std::make_unique<LoadedSpeechModel>(transcriber::load_whisper_model(config, logger));
}

processing_queue::StageChains make_stage_chains() {
  processing_queue::StageChains chains;
  chains.preprocess = run_preprocess_chain;
  chains.render = run_render_chain;
  chains.load_speech_model = load_speech_model;
  chains.check_segment = [](const fs::path& segment, double minimum_seconds,
                            const media_probe::StopQuestion& stopping) {
    return segment_check::check_segment(segment, minimum_seconds, stopping);
  };
  return chains;
}

}  // namespace vosketra::stage_chains
