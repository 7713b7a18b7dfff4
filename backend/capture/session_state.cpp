/*
 * Condenses the task rows of one session into a single status record and writes it into the
 * session folder. rebuild_session_pipeline takes the lock, reads the rows and hands them to
 * reconcile_session_pipeline, which sorts them, tallies them in one pass, picks an overall status
 * and writes the file. The tally keeps pointers into the sorted rows, so those must outlive it.
 * reconcile_session_pipeline takes no lock itself, so a caller that goes to it directly has to
 * keep writers in turn.
 */
#include "capture/session_state.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "base/enum_text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::session_state {
namespace fs = std::filesystem;

namespace {

constexpr auto kRebuildLockWait = std::chrono::seconds(60);

constexpr enum_text::Table<PipelineStatus, 5> kPipelineStatusTexts = {{
    {PipelineStatus::processing, "processing"},
    {PipelineStatus::recording, "recording"},
    {PipelineStatus::completed, "completed"},
    {PipelineStatus::completed_with_errors, "completed_with_errors"},
    {PipelineStatus::failed, "failed"},
}};

// Task statuses stay text here: rows written by any version are counted as they are.
constexpr std::string_view kCountedStatuses[] = {"queued", "processing", "failed", "completed",
                                                 "no_clips"};

// An empty string takes the fallback just like a missing or non-text value, so callers need only
// one test for "nothing there".
std::string text_of(const Json& row, const char* key, std::string_view fallback = "") {
  const auto found = row.find(key);
  if (found != row.end() && found->is_string() && !found->get<std::string>().empty()) {
    return found->get<std::string>();
  }
  return std::string(fallback);
}

std::string segment_name(const Json& row) {
  const std::string source = text_of(row, "source");
  return source.empty() ? std::string() : fs::path(source).filename().string();
}

// A failed row is not terminal here; overall_status deals with failures before it looks at
// all_terminal.
bool is_terminal(const std::string& status) {
  return status == "completed" || status == "no_clips";
}

// Error texts may carry child-program output: mask them before they reach the status file.
Json masked_error(const Json& error) {
  // Null and other non-text values pass through unchanged, so a row without an error keeps null in
  // its segment entry.
  if (!error.is_string() || error.get<std::string>().empty()) {
    return error;
  }
  return media_probe::sanitize_process_detail(error.get<std::string>());
}

// The object rows ordered by segment name, then by update time.
std::vector<Json> ordered_rows(const std::vector<Json>& rows) {
  std::vector<Json> ordered;
  // Rows that are not objects are dropped first, because the later row.value calls throw on them.
  // They are therefore missing from the total as well.
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(ordered),
               [](const Json& row) { return row.is_object(); });
  // Both parts of the key compare as text, and a row without a source has an empty name and sorts
  // first. The stable sort keeps rows with equal keys in the order they came in.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json& left, const Json& right) {
    const auto left_key = std::make_pair(segment_name(left), text_of(left, "updated_at"));
    const auto right_key = std::make_pair(segment_name(right), text_of(right, "updated_at"));
    return left_key < right_key;
  });
  return ordered;
}

// What the rows say taken together; the row pointers point into the rows tallied.
struct Tally {
  // Keyed by the status text as found, so a status outside kCountedStatuses gets its own count
  // here.
  std::map<std::string, int> counts;
  const Json* latest_processing = nullptr;
  const Json* earliest_queued = nullptr;
  // Starts true and would stay true for no rows at all; reconcile_session_pipeline returns before
  // the tally when there are none.
  bool all_terminal = true;
  std::string started_at;
  std::string last_completed_at;
  std::vector<std::string> failure_texts;
  Json segments = Json::array();
};

Json segment_entry(const Json& row, const std::string& status, const Json& error) {
  const Json details = row.value("details", Json());
  const std::string name = segment_name(row);
  Json segment = Json::object();
  segment["segment"] = name.empty() ? "unknown" : name;
  segment["status"] = status;
  segment["stage"] = text_of(row, "stage", "waiting");
  segment["error"] = error;
  segment["created_at"] = row.value("created_at", Json());
  segment["updated_at"] = row.value("updated_at", Json());
  segment["completed_at"] = row.value("completed_at", Json());
  segment["details"] = details.is_object() ? details : Json::object();
  return segment;
}

// The result points at elements of `ordered`, so the caller must keep that vector alive and
// unchanged while it uses the tally.
Tally tally_rows(const std::vector<Json>& ordered) {
  Tally tally;
  for (const Json& row : ordered) {
    const std::string status = text_of(row, "status", "queued");
    ++tally.counts[status];
    tally.all_terminal = tally.all_terminal && is_terminal(status);
    const std::string updated_at = text_of(row, "updated_at");
    // Times are compared as text, which follows real time only while the rows share one format and
    // offset. The strict comparison keeps the first row on a tie.
    if (status == "processing" && (!tally.latest_processing ||
                                   updated_at > text_of(*tally.latest_processing, "updated_at"))) {
      tally.latest_processing = &row;
    }
    // A queued row without updated_at compares as the empty text and so wins as the earliest.
    if (status == "queued" &&
        (!tally.earliest_queued || updated_at < text_of(*tally.earliest_queued, "updated_at"))) {
      tally.earliest_queued = &row;
    }
    const std::string created_at = text_of(row, "created_at");
    // Empty times are skipped here because an empty text would sort before every real one and
    // stick as the start. The maximum taken for completed_at needs no such test, since empty loses
    // there.
    if (!created_at.empty() && (tally.started_at.empty() || created_at < tally.started_at)) {
      tally.started_at = created_at;
    }
    tally.last_completed_at = std::max(tally.last_completed_at, text_of(row, "completed_at"));
    const Json error = masked_error(row.value("error", Json()));
    // Only failed rows feed the session's joined error. A queued row that still carries an error
    // shows it in its own segment entry alone.
    if (status == "failed" && error.is_string() && !error.get<std::string>().empty()) {
      tally.failure_texts.push_back(error.get<std::string>());
    }
    tally.segments.push_back(segment_entry(row, status, error));
  }
  return tally;
}

// The session's status and current stage: work in progress first, then failures, then the
// end of a recording that has stopped. The stage stays text: it is mostly a row's own stage,
// whatever version wrote the row.
std::pair<PipelineStatus, std::string> overall_status(const Tally& tally, bool recording) {
  // These starting values stand when no branch below matches, for instance when a row has an
  // unknown status and the recording has stopped. The order of the branches decides mixed cases:
  // one failed and one queued row give processing with the queued row's stage, while one failed
  // and one completed row give completed_with_errors, even during a recording.
  PipelineStatus status = PipelineStatus::processing;
  std::string current_stage = "waiting";
  if (tally.latest_processing) {
    current_stage = text_of(*tally.latest_processing, "stage", "processing");
  } else if (tally.earliest_queued) {
    current_stage = text_of(*tally.earliest_queued, "stage", "waiting");
  } else if (tally.counts.contains("failed") && tally.counts.at("failed") > 0) {
    status = PipelineStatus::completed_with_errors;
    current_stage = "failed";
  } else if (tally.all_terminal && !recording) {
    status = PipelineStatus::completed;
    current_stage = "completed";
  } else if (recording) {
    status = PipelineStatus::recording;
    current_stage = "recording";
  }
  return {status, current_stage};
}

}  // namespace

std::string_view pipeline_status_text(PipelineStatus status) {
  return enum_text::text_of(kPipelineStatusTexts, status);
}

std::optional<PipelineStatus> parse_pipeline_status(std::string_view text) {
  return enum_text::parse(kPipelineStatusTexts, text);
}

std::optional<Json> reconcile_session_pipeline(const fs::path& session_dir,
                                               const std::vector<Json>& rows) {
  const fs::path session = fs::weakly_canonical(fs::absolute(session_dir));
  const Json session_record =
      utils::read_optional_json_object(session / session_layout::kSessionFileName);
  // A session record without a status yields null, which differs from "recording", so the session
  // counts as no longer recording.
  const bool recording = session_record.value("status", Json()) == "recording";

  const std::vector<Json> ordered = ordered_rows(rows);
  // Returning here leaves a pipeline file that already exists as it is.
  if (ordered.empty()) {
    return std::nullopt;
  }
  Tally tally = tally_rows(ordered);
  const auto [status, current_stage] = overall_status(tally, recording);
  const bool finished =
      status == PipelineStatus::completed || status == PipelineStatus::completed_with_errors;

  Json summary = Json::object();
  summary["total"] = ordered.size();
  // All five names are written, with 0 where no row has that status. A row with another status
  // counts only in the total, so the five can add up to less than it.
  for (const auto counted : kCountedStatuses) {
    const auto found = tally.counts.find(std::string(counted));
    summary[std::string(counted)] = found == tally.counts.end() ? 0 : found->second;
  }
  const auto videos = final_videos(session);
  std::string joined_errors;
  for (const auto& text : tally.failure_texts) {
    joined_errors += (joined_errors.empty() ? "" : "; ") + text;
  }

  Json record = Json::object();
  record["schema_version"] = 2;
  record["mode"] = "incremental_queue";
  record["status"] = pipeline_status_text(status);
  record["session"] = session.string();
  record["current_stage"] = current_stage;
  record["started_at"] = tally.started_at.empty() ? Json() : Json(tally.started_at);
  // While work remains this is null, even if some rows are complete, so a filled value always goes
  // with a finished status.
  record["completed_at"] =
      finished && !tally.last_completed_at.empty() ? Json(tally.last_completed_at) : Json();
  record["updated_at"] = time_text::local_iso_now();
  record["segment_summary"] = summary;
  // The segments are moved out, so tally.segments must not be read after this line.
  record["segments"] = std::move(tally.segments);
  record["final_video_count"] = videos.size();
  record["final_videos"] = videos;
  record["error"] = joined_errors.empty() ? Json() : Json(joined_errors);
  utils::write_json(session / kPipelineFileName, record);
  return record;
}

std::optional<Json> rebuild_session_pipeline(const fs::path& session_dir,
                                             task_store::TaskStore& store) {
  // Resolving the path before the lock is taken lets different spellings of one folder meet at the
  // same lock file.
  const fs::path session = fs::weakly_canonical(fs::absolute(session_dir));
  // Without the lock, a rebuild that read the rows earlier could write after a later one
  // and leave an older state standing. A missing folder gets no lock file of its own.
  std::optional<platform::FileLock> rebuild_lock;
  if (fs::is_directory(session)) {
    rebuild_lock.emplace(session / kPipelineLockName);
    if (!rebuild_lock->lock_for(kRebuildLockWait)) {
      throw SessionStateError("会话进度汇总等待超时：" + session.filename().string());
    }
  }
  // The rows are read as an argument of this call, after the lock was taken, and the lock object
  // lives until the function returns. Reading them any earlier would let two rebuilds write in the
  // wrong order.
  return reconcile_session_pipeline(session, store.for_session(session));
}

std::vector<std::string> final_videos(const fs::path& session, EmptyFiles empty) {
  std::vector<std::string> videos;
  std::error_code error;
  const fs::path clips = session_layout::clips_folder(session);
  for (fs::directory_iterator segment(clips, error), end; !error && segment != end;
       segment.increment(error)) {
    if (!session_layout::is_segment_name(segment->path().filename().string())) {
      continue;
    }
    // A separate error code keeps a segment without a readable final folder from ending the outer
    // loop; the other segments are still listed.
    std::error_code inner;
    for (fs::directory_iterator file(session_layout::final_folder(segment->path()), inner), last;
         !inner && file != last; file.increment(inner)) {
      const std::string name = file->path().filename().string();
      // The size is only asked for when empty files are to be left out.
      if (session_layout::is_final_video_name(name) && file->is_regular_file(inner) &&
          (empty == EmptyFiles::included || file->file_size(inner) > 0)) {
        videos.push_back(file->path().string());
      }
    }
  }
  // Directory iteration has no fixed order, so sorting keeps the list the same from one rebuild to
  // the next.
  std::sort(videos.begin(), videos.end());
  return videos;
}

}  // namespace vosketra::session_state
