/*
 * Takes one session folder through an ordered list of stages and keeps a JSON record of the run in
 * that folder, rewritten as a stage starts and as it ends. run_pipeline hands the list from
 * session_stages to run_stages, which calls the stages one after another; they receive the folder,
 * the config, the logger and the force flag, not each other's results. What a stage returns goes
 * through check_stage_result, which lets the run go on, perhaps with a failure to carry to the
 * end, or throws. A throw marks the record failed and goes on to the caller. A run recorded as
 * completed is returned instead of repeated unless forced.
 */
#include "roles/pipeline.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "base/enum_text.hpp"
#include "base/time_text.hpp"
#include "capture/post_process.hpp"
#include "capture/session_state.hpp"
#include "clips/cutter.hpp"
#include "clips/opening_review.hpp"
#include "clips/quality_control.hpp"
#include "clips/renderer.hpp"
#include "config/automation_settings.hpp"
#include "config/session_layout.hpp"
#include "config/session_run.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/publisher.hpp"
#include "speech/analyzer.hpp"
#include "speech/corrector.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::pipeline {
namespace {

namespace fs = std::filesystem;
using session_state::pipeline_status_text;
using session_state::PipelineStatus;

constexpr std::string_view kRule = "=======================================================";
constexpr std::string_view kAnalysisStage = "analysis";

constexpr enum_text::Table<StageStatus, 4> kStageStatusTexts = {{
    {StageStatus::pending, "pending"},
    {StageStatus::running, "running"},
    {StageStatus::completed, "completed"},
    {StageStatus::failed, "failed"},
}};

// A count missing from the result falls back to 0 and so reads as nothing there.
bool above_zero(const Json& result, std::string_view key) {
  return json_text::number_or(result, key, 0) > 0;
}

// A whole number above 0: JSON integers only, so a stray `true` or 1.5 never counts.
bool whole_above_zero(const Json* value) {
  // Unsigned numbers are read as unsigned, because a count beyond the signed 64-bit range would
  // not survive the signed read.
  return value != nullptr && json_text::is_integer(*value) &&
         (value->is_number_unsigned() ? value->get<std::uint64_t>() > 0
                                      : value->get<std::int64_t>() > 0);
}

// The failure counts of each kind of item, with the count of the same kind that completed.
struct ItemCounts {
  std::string_view failed;
  std::string_view completed;
};
// The order matters: check_stage_result stops at the first pair whose failed count is above 0, so
// a result with both failed segments and failed clips is judged and reported by its segments.
constexpr ItemCounts kItemCounts[] = {
    {"failed_segments", "completed_segments"},
    {"failed_clips", "completed_clips"},
    {"failed_segment_directories", "completed_segment_directories"},
};

// "：segment_0002.mkv（its error）；..." for the failed entries of the result's `results`.
std::string failed_items(const Json& result) {
  // Without a list of results the failure text still stands, just with its count and no names.
  const Json* results = json_text::member(result, "results");
  if (results == nullptr || !results->is_array()) {
    return {};
  }
  std::string listed;
  for (const Json& entry : *results) {
    if (json_text::text_or(entry, "status") != "failed") {
      continue;
    }
    // An entry is named by its segment, else its clip, else its id; with none of them it is still
    // listed, by its error alone.
    std::string name = json_text::text_or(entry, "segment");
    if (name.empty()) {
      name = json_text::text_or(entry, "clip", json_text::text_or(entry, "id"));
    }
    listed += fmt::format("{}{}（{}）", listed.empty() ? "：" : "；", name,
                          json_text::text_or(entry, "error"));
  }
  return listed;
}

// The members are there from the start, as null, so the record has the same shape before, during
// and after a stage.
Json pending_stage() {
  return Json{{"status", stage_status_text(StageStatus::pending)},
              {"started_at", nullptr},
              {"completed_at", nullptr},
              {"result", nullptr},
              {"error", nullptr}};
}

// The stages are keyed by name, so two stages of one name would share a single entry. Both start
// times are made from the one `started`, so the local and the UTC text name the same instant.
Json initial_state(const fs::path& session, const std::vector<Stage>& stages,
                   time_text::TimePoint started) {
  Json stage_states = Json::object();
  for (const auto& stage : stages) {
    stage_states[stage.name] = pending_stage();
  }
  return Json{{"schema_version", kSchemaVersion},
              {"status", pipeline_status_text(PipelineStatus::processing)},
              {"session", session.string()},
              {"current_stage", nullptr},
              {"started_at", time_text::local_iso(started)},
              {"started_at_utc", time_text::utc_iso(started)},
              {"completed_at", nullptr},
              {"completed_at_utc", nullptr},
              {"stages", std::move(stage_states)},
              {"final_video_count", 0},
              {"final_videos", Json::array()},
              {"error", nullptr}};
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const auto& failure : failures) {
    joined += (joined.empty() ? "" : "；") + failure;
  }
  return joined;
}

void set_end_times(Json& state, time_text::TimePoint ended) {
  state["completed_at"] = time_text::local_iso(ended);
  state["completed_at_utc"] = time_text::utc_iso(ended);
}

}  // namespace

std::string_view stage_status_text(StageStatus status) {
  return enum_text::text_of(kStageStatusTexts, status);
}

// The list order is the run order. The names are more than labels: they are the keys of the
// record's `stages`, and "analysis" must match kAnalysisStage or that stage loses its own rule in
// check_stage_result.
std::vector<Stage> session_stages() {
  return {
      {"post_process",
       [](const fs::path& session, const Json&, const logging::Logger& logger, bool force) {
         return post_process::process_session(session, logger, {.force = force});
       }},
      {"transcription",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         return transcriber::transcribe_session(session, config, logger, {.force = force});
       }},
      {"correction",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         // Correction switched off is a choice, not a failure: the later stages read the
         // transcripts as they were recognised.
         if (!corrector::correction_enabled(config)) {
           logger->info("字幕校对已在配置中关闭，沿用未校对字幕继续处理");
           // A result with no failure counts passes check_stage_result, so the record shows this
           // stage as completed and the run moves on.
           return Json{{"status", "skipped"}};
         }
         return corrector::correct_session(session, config, logger, {.force = force});
       }},
      {"analysis",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         return analyzer::analyze_session(session, config, logger, {.force = force});
       }},
      {"cutting",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         return cutter::cut_session(session, config, logger, {.force = force});
       }},
      {"rendering",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         return renderer::render_session(
             session, config, logger,
             {.include_subtitles =
                  automation_settings::automation_settings(config).render_subtitles,
              .force = force});
       }},
      {"quality_control",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool) {
         // This stage and the opening review leave the force flag unnamed: they are called the
         // same way in a forced run as in any other.
         return quality_control::quality_control_session(session, config, logger);
       }},
      {"opening_review",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool) {
         return opening_review::opening_review_session(session, config, logger);
       }},
      {"publishing",
       [](const fs::path& session, const Json& config, const logging::Logger& logger, bool force) {
         // A forced run replaces copies already published; otherwise those are kept.
         return publisher::publish_session(
             session, config, logger,
             force ? publisher::ExistingCopy::replace : publisher::ExistingCopy::keep);
       }},
  };
}

// Keeps the record small by copying just the members named in kResultKeys. A key the result lacks
// is left out rather than set to null, and a result that is no object gives an empty one.
Json compact_result(const Json& result) {
  Json compact = Json::object();
  if (!result.is_object()) {
    return compact;
  }
  for (const std::string_view key : kResultKeys) {
    if (const Json* value = json_text::member(result, key)) {
      compact[std::string(key)] = *value;
    }
  }
  return compact;
}

// Returns nothing when no item failed, the failure text when some failed but the rest can go on,
// and throws PipelineError when the run must stop. For a stage "cutting", failed_clips 2 with
// completed_clips 3 returns "cutting存在2个失败任务" and the failed items; with completed_clips 0 the
// same text is thrown without the items.
std::optional<std::string> check_stage_result(std::string_view stage_name, const Json& result) {
  std::optional<std::string> carried;
  for (const auto& [failed_key, completed_key] : kItemCounts) {
    const Json* failed = json_text::member(result, failed_key);
    if (!whole_above_zero(failed)) {
      continue;
    }
    // The failed items stay recorded and can be run again on their own; the rest go on. An
    // analysis goes on only when some completed segment found clips.
    const bool others_go_on =
        stage_name == kAnalysisStage
            ? above_zero(result, "completed_segments") && above_zero(result, "total_clips")
            : whole_above_zero(json_text::member(result, completed_key));
    // Built before the decision because it serves both ways out: thrown as it is, or carried with
    // the failed items added.
    const std::string failure =
        fmt::format("{}存在{}个失败任务", stage_name, json_text::as_text(*failed));
    if (!others_go_on) {
      throw PipelineError(failure);
    }
    carried = failure + failed_items(result);
    break;
  }
  // A stage's own statuses ("skipped", "waiting_product_confirmation", ...) never stop the run.
  const std::string status = json_text::text_or(result, "status");
  const auto run_status = session_run::parse_run_status(status);
  // A `failed` status stops the run even when a failure was carried. `completed_with_errors`
  // passes only if a count above explained it; with no failed count above 0 there is nothing to
  // report, so it is treated as a failure.
  if (run_status == session_run::RunStatus::failed ||
      (run_status == session_run::RunStatus::completed_with_errors && !carried)) {
    throw PipelineError(fmt::format("{}返回状态：{}", stage_name, status));
  }
  return carried;
}

Json run_pipeline(const fs::path& session_dir, const Json& config, const logging::Logger& logger,
                  const PipelineOptions& options) {
  return run_stages(session_dir, config, logger, options, session_stages());
}

// The folder checks come first and throw before the record is touched, so a wrong path leaves no
// state file behind. `stages` and `clock` are parameters, so the same loop runs with another list
// or another source of time.
Json run_stages(const fs::path& session_dir, const Json& config, const logging::Logger& logger,
                const PipelineOptions& options, const std::vector<Stage>& stages,
                const platform::Clock& clock) {
  const bool force = options.force;
  const fs::path session = utils::resolve_path(session_dir);
  std::error_code error;
  // With the error_code form, a folder that cannot be examined counts as missing and gives the
  // PipelineError below instead of a filesystem exception.
  if (!fs::is_directory(session, error)) {
    throw PipelineError("会话目录不存在：" + session.string());
  }
  if (!fs::is_directory(session_layout::segments_folder(session), error)) {
    throw PipelineError("会话中缺少segments目录");
  }
  const fs::path state_path = session / session_state::kPipelineFileName;
  // Only `completed` is skipped, and its stored record is returned unchanged. A run left as
  // `processing`, `failed` or `completed_with_errors` goes through the whole list again, where the
  // stages get force as false.
  if (!force) {
    Json stored = utils::read_optional_json_object(state_path);
    if (session_state::parse_pipeline_status(json_text::text_or(stored, "status")) ==
        PipelineStatus::completed) {
      logger->info("跳过已完成流水线：{}", state_path.string());
      return stored;
    }
  }

  // Replaces the earlier record: every stage is pending again, including those an earlier run had
  // completed.
  Json state = initial_state(session, stages, clock.now());
  utils::write_json(state_path, state);
  logger->info(kRule);
  logger->info("开始自动后处理：{}", session.string());

  std::string current;
  std::vector<std::string> carried_failures;
  try {
    for (const auto& stage : stages) {
      current = stage.name;
      // The members assigned while this reference is held already exist from initial_state, so no
      // insertion into `state` can move what it refers to. A new member added in this loop should
      // be added there too.
      Json& stage_state = state["stages"][stage.name];
      state["current_stage"] = stage.name;
      stage_state["status"] = stage_status_text(StageStatus::running);
      stage_state["started_at"] = time_text::local_iso(clock.now());
      // Written before the stage runs, so the file names the stage at work, and a process that
      // dies in it leaves `processing`, which the next run does not skip.
      utils::write_json(state_path, state);
      logger->info("流水线阶段：{}", stage.name);

      const Json result = stage.run(session, config, logger, force);
      // This only adds a log line for an analysis that failed in part; check_stage_result below
      // decides whether the run goes on.
      if (stage.name == kAnalysisStage && above_zero(result, "failed_segments") &&
          above_zero(result, "total_clips")) {
        logger->warn(
            "大模型分析部分成功：成功{}段，失败{}段，已有{}个候选继续生成成片；失败分段保留，"
            "稍后可单独补跑",
            json_text::text_or(result, "completed_segments", "0"),
            json_text::text_or(result, "failed_segments"),
            json_text::text_or(result, "total_clips"));
      }
      // Must come before the stage is marked completed: a throw here goes to the handler below,
      // which marks this stage failed, and the later stages do not start.
      const std::optional<std::string> carried = check_stage_result(stage.name, result);
      if (carried) {
        logger->warn("{}；其余任务继续处理", *carried);
        carried_failures.push_back(*carried);
      }

      stage_state["status"] = stage_status_text(StageStatus::completed);
      stage_state["completed_at"] = time_text::local_iso(clock.now());
      stage_state["result"] = compact_result(result);
      // A completed stage may therefore hold an error: it says which items failed while the others
      // went on.
      stage_state["error"] = carried ? Json(*carried) : Json();
      utils::write_json(state_path, state);
      // Announced after the write, so whoever reads the record in response finds this stage's
      // result in it.
      tree_changes::announce_session_change(session);
    }

    // The videos are looked up in the session once the stages are done, not gathered from their
    // results.
    const std::vector<std::string> videos =
        session_state::final_videos(session, session_state::EmptyFiles::left_out);
    // Items that failed while the others went on leave the run short of complete: the seller
    // sees what failed beside the clips of the rest, and the next run tries them again.
    state["status"] =
        pipeline_status_text(carried_failures.empty() ? PipelineStatus::completed
                                                      : PipelineStatus::completed_with_errors);
    // Failures from several stages are joined with "；" in stage order, so two carried texts a and
    // b become "a；b".
    state["error"] = carried_failures.empty() ? Json() : Json(join_failures(carried_failures));
    state["current_stage"] = nullptr;
    set_end_times(state, clock.now());
    state["final_video_count"] = videos.size();
    state["final_videos"] = videos;
    utils::write_json(state_path, state);
    logger->info("自动后处理完成：生成{}条成片", videos.size());
    logger->info("流水线状态：{}", state_path.string());
    logger->info(kRule);
    return state;
  } catch (const std::exception& failure) {
    // One reading of the clock, so the failed stage and the run end at the same time in the
    // record.
    const auto ended = clock.now();
    // With an empty stage list no name was set, and indexing by "" would add a nameless stage to
    // the record.
    if (!current.empty()) {
      Json& stage_state = state["stages"][current];
      stage_state["status"] = stage_status_text(StageStatus::failed);
      stage_state["completed_at"] = time_text::local_iso(ended);
      stage_state["error"] = failure.what();
    }
    // Stages before the failed one keep their results, and those never reached stay pending, so
    // the record shows how far the run came.
    state["status"] = pipeline_status_text(PipelineStatus::failed);
    state["error"] = failure.what();
    set_end_times(state, ended);
    try {
      utils::write_json(state_path, state);
    } catch (const std::exception&) {
      // The stage's error is what the caller must see; a status file that cannot be written
      // now says `processing` and the next run starts over anyway.
    }
    // Outside the inner handler, so this rethrows the stage's own exception with its type intact,
    // whether or not the record could be written.
    throw;
  }
}

}  // namespace vosketra::pipeline
