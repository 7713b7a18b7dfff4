/*
 * Cuts short head, middle and tail samples from a recorded session, keeps the user's verdict on
 * them, and deletes a session that was rejected. The state file in the session folder links the
 * steps: ensure_intake_review writes generating and then pending or error, decide_intake_review
 * turns pending into accepted or rejected, and delete_rejected_session asks for rejected before it
 * starts. Generation holds a process mutex and then a file lock in the session folder; deletion
 * has a mutex of its own. Deletion receipts lie outside the session, so that an interrupted
 * deletion can be finished with the same operation id.
 */
#include "review/intake_review.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <regex>
#include <utility>

#include "base/enum_text.hpp"
#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "capture/post_process.hpp"
#include "capture/product_classifier_lock.hpp"
#include "clips/process_leftovers.hpp"
#include "config/automation_settings.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "review/clip_names.hpp"
#include "review/live_reconnect.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::intake_review {
namespace {

namespace fs = std::filesystem;

// A folder of the session swapped for a link while the samples were made: the seller reads the
// request's own refusal, never the platform's wording of the path it met.
std::string stored_failure(const std::exception& failure) {
  if (dynamic_cast<const platform::PathEscapeError*>(&failure) != nullptr) {
    return "录播会话目录无效";
  }
  return media_probe::sanitize_process_detail(failure);
}

using json_text::object_or_empty;
using json_text::text_or;

struct SampleKind {
  std::string_view id;
  std::string_view label;
};
// The order here is the order in which samples are cut and listed, and each id also names its
// file. decide_intake_review asks for exactly three samples, so a change in the number of rows has
// to be made there too.
constexpr SampleKind kSamples[] = {{"head", "开头"}, {"middle", "中间"}, {"tail", "结尾"}};

// These texts are stored in session folders and parsed again later, so renaming one leaves the
// states already written with it unrecognised. waiting_completed_segment is an answer to the
// caller and is not written to the state file here.
constexpr enum_text::Table<IntakeStatus, 6> kIntakeStatusTexts = {{
    {IntakeStatus::generating, "generating"},
    {IntakeStatus::pending, "pending"},
    {IntakeStatus::error, "error"},
    {IntakeStatus::accepted, "accepted"},
    {IntakeStatus::rejected, "rejected"},
    {IntakeStatus::waiting_completed_segment, "waiting_completed_segment"},
}};

constexpr enum_text::Table<DeletionStatus, 2> kDeletionStatusTexts = {{
    {DeletionStatus::deleting, "deleting"},
    {DeletionStatus::deleted, "deleted"},
}};

// Serialises generation (and the state read before it) within this process; the file lock
// in the session folder keeps an API process and the monitor apart.
std::mutex& generation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Apart from the generation mutex, so that a deletion does not wait for samples of another
// session; it keeps two deletions in this process from working on the same receipt at once.
std::mutex& deletion_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string now_text() { return time_text::local_iso_now(); }

double round3(double value) { return numbers::round_decimals(value, 3); }

bool is_video_suffix(const fs::path& path) {
  const std::string suffix = text::to_lower_ascii(path.extension().string());
  return suffix == ".m4v" || suffix == ".mkv" || suffix == ".mov" || suffix == ".mp4" ||
         suffix == ".webm";
}

// Anything but a regular file is refused before its size is asked for. A file holding just
// container headers passes this test, which is why probe_sources also measures the duration.
bool non_empty_file(const fs::path& path) {
  if (platform::checked_entry_kind(path) != platform::EntryKind::regular) {
    return false;
  }
  const std::optional<platform::FileFacts> facts = platform::file_facts(path);
  return facts && facts->size > 0;
}

std::vector<fs::path> recording_segments(const fs::path& session) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code a missing segments folder gives an empty list instead of an exception.
  for (const auto& entry :
       fs::directory_iterator(session_layout::segments_folder(session), error)) {
    const std::string name = entry.path().filename().string();
    if (session_layout::is_segment_name(name) && is_video_suffix(entry.path()) &&
        non_empty_file(entry.path())) {
      found.push_back(entry.path());
    }
  }
  // Directory order is unspecified, while sample_window takes the first entry as the head and the
  // last as the tail. Zero-padded names sort in recording order: segment_0002 comes before
  // segment_0010.
  std::sort(found.begin(), found.end());
  return found;
}

Json read_state(const fs::path& session) {
  return utils::read_optional_json_object(session / kStateFileName);
}

// A missing file, a missing status and an unknown text all give nullopt, which callers treat as a
// session without a review.
std::optional<IntakeStatus> status_of(const Json& state) {
  return parse_intake_status(text_or(state, "status"));
}

// Previews that failed, wait for the user or are still being made.
bool awaits_user(std::optional<IntakeStatus> status) {
  return status == IntakeStatus::error || status == IntakeStatus::pending ||
         status == IntakeStatus::generating;
}

// A state that stands until the user acts: no previews are made for it unless forced.
bool settled(std::optional<IntakeStatus> status) {
  // generating is left out on purpose: a process that ended midway leaves that state behind, and
  // the next ensure_intake_review must be able to start over. awaits_user does include it, so the
  // session still shows up in the list meanwhile.
  return status == IntakeStatus::error || status == IntakeStatus::pending ||
         status == IntakeStatus::accepted || status == IntakeStatus::rejected;
}

// Entries directly in a session folder (<root>/<anchor>/<date>/<session>/<entry>).
constexpr int kSessionChildDepth = 3;

// The session's own media and record folders, where no intake state is ever written.
bool holds_no_intake_state(const fs::path& entry) {
  const std::string name = entry.filename().string();
  return name == session_layout::kSegmentsFolderName || name == session_layout::kClipsFolderName ||
         name == session_layout::kProcessedFolderName || name == kPreviewFolderName;
}

// The write comes before the announcement, so that whoever reacts to the change reads the new
// state.
void store_state(const fs::path& session, const Json& state) {
  utils::write_json(session / kStateFileName, state);
  tree_changes::announce_session_change(session);
}

bool recording_status(const Json& session_record) {
  return text::to_lower_ascii(text_or(session_record, "status")) == "recording";
}

bool session_recording(const fs::path& session) {
  return recording_status(
      utils::read_optional_json_object(session / session_layout::kSessionFileName));
}

// FFmpeg opens what it writes by name, so it writes into a private folder of its own outside
// the recordings; the finished sample is copied into place through the platform's writer,
// which work confined below the recordings root reaches through held folders.
// Its name carries this process's pid and start time, so that the next owner can tell the
// folder of a killed process from one still in use and remove it.
void make_preview(const SampleWindow& window, const fs::path& target, std::string_view id,
                  const std::function<bool()>& stop_requested) {
  // The cut goes through a temporary file and reaches the target only after it was checked, so a
  // failed or stopped run leaves an earlier preview at the target as it was.
  platform::create_folders(target.parent_path());
  const platform::TemporaryFolder work(
      process_leftovers::proven_folder_prefix(kSampleFolderPrefix));
  const fs::path temporary = work.path() / (std::string(id) + ".mp4");
  // FFmpeg reads the segment checked here, whatever its name leads to while it runs.
  const platform::ProgramInput segment = platform::ProgramInput::open(window.segment);
  // The limit is six times the sample's length but at least 120 seconds: a 10 second sample gets
  // 120, a 30 second one gets 180.
  const auto limit = std::chrono::seconds(std::max<std::int64_t>(
      120, static_cast<std::int64_t>(std::floor(6 * window.duration_seconds))));
  // -ss before -i seeks in the input, so -t counts from the window's start. The question mark in
  // "0:a:0?" makes sound optional; without it a silent recording would fail. The scale shrinks
  // wide pictures to 1280 and leaves narrower ones alone, so 1920x1080 becomes 1280x720; -2 keeps
  // the height even, which yuv420p needs, and the backslash stops the filter parser from splitting
  // at the comma. +faststart puts the index first, so that playback can begin before the whole
  // file has arrived.
  media_probe::run_captured_command<IntakeReviewError>(
      {"ffmpeg",    "-hide_banner",
       "-loglevel", "error",
       "-ss",       numbers::fixed_text(window.start_seconds, 3),
       "-i",        segment.path().string(),
       "-t",        numbers::fixed_text(window.duration_seconds, 3),
       "-map",      "0:v:0",
       "-map",      "0:a:0?",
       "-vf",       "scale=min(1280\\,iw):-2",
       "-c:v",      "libx264",
       "-preset",   "veryfast",
       "-crf",      "25",
       "-pix_fmt",  "yuv420p",
       "-c:a",      "aac",
       "-b:a",      "128k",
       "-movflags", "+faststart",
       "-y",        temporary.string()},
      "录播确认样片生成", limit, stop_requested);
  // FFmpeg can end successfully without having written anything useful, so the file itself is
  // checked as well.
  if (!non_empty_file(temporary)) {
    throw IntakeReviewError("录播确认样片生成为空文件");
  }
  platform::copy_file_atomic(temporary, target);
}

// The files to sample with their durations: the chosen segment alone (its probe failure is
// the generation's), else every recording segment that ffprobe accepts, so a file of headers
// only that a stop left is never a sample's source.
std::vector<ProbedSegment> probe_sources(const std::optional<fs::path>& chosen,
                                         const fs::path& session,
                                         const std::function<bool()>& stop_requested) {
  std::vector<ProbedSegment> probed;
  if (chosen) {
    const double duration =
        post_process::probe_media(*chosen, stop_requested).file.duration_seconds;
    // A duration of zero leaves the list empty, and the caller reports that there is no valid
    // segment.
    if (duration > 0) {
      probed.push_back({*chosen, duration});
    }
    return probed;
  }
  for (const fs::path& segment : recording_segments(session)) {
    if (stop_requested && stop_requested()) {
      throw IntakePreviewsStopped("录播确认样片生成已停止");
    }
    double duration = 0;
    try {
      duration = post_process::probe_media(segment, stop_requested).file.duration_seconds;
    } catch (const post_process::PostProcessError&) {
      // One unreadable segment does not spoil the session. Should a stop surface as this error,
      // the test at the top of the next round notices it, or the caller does after the last
      // segment.
      continue;
    }
    if (duration > 0) {
      probed.push_back({segment, duration});
    }
  }
  return probed;
}

// Writes back the state read before a generation began, or removes the one the generation
// wrote when there was none.
void put_back_state(const fs::path& session, const Json& stored) {
  // An empty object stands for "no state before", because read_state gives that when there is
  // nothing to read. The generating state must then go, or the session would be listed as awaiting
  // the user.
  if (!stored.empty()) {
    store_state(session, stored);
    return;
  }
  std::error_code ignored;
  fs::remove(session / kStateFileName, ignored);
  tree_changes::announce_session_change(session);
}

bool is_canonical_uuid(const std::string& text) {
  // regex_match has to cover the whole text. The id becomes part of a receipt's file name, so this
  // also keeps separators and dots out of that path.
  static const std::regex pattern(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(text, pattern);
}

// Resolves the session value inside the recordings folder; the folder need not exist.
fs::path contained_session(const fs::path& recordings_dir, const Json& session_value) {
  // A null value becomes an empty text and is refused below, together with an empty string.
  const std::string text =
      session_value.is_null() ? std::string() : json_text::as_text(session_value);
  const fs::path root = utils::resolve_path(recordings_dir);
  if (text.empty()) {
    throw IntakeReviewError("录播会话目录无效");
  }
  const fs::path candidate = utils::resolve_path(text);
  // The recordings folder itself is refused as well as anything outside it; otherwise a deletion
  // could be aimed at every session at once.
  if (candidate == root || !path_guard::is_within(candidate, root)) {
    throw IntakeReviewError("录播会话目录无效");
  }
  return candidate;
}

// A session folder held open from the recordings folder down, with its parent: what is read
// and removed afterwards is this folder, even when a folder above it is swapped for a link
// meanwhile. nullopt when nothing is there.
struct HeldSession {
  // The parent is kept too, because the removal is asked of the parent, by the folder's name and
  // identity.
  platform::ContainedDir parent;
  platform::ContainedDir folder;
};

std::optional<HeldSession> hold_session(const fs::path& root, const fs::path& session) {
  const std::optional<fs::path> relative = platform::relative_below(session, root);
  if (!relative || relative->empty()) {
    throw IntakeReviewError("录播会话目录无效");
  }
  try {
    const platform::ContainedDir recordings = platform::ContainedDir::open(root);
    // For <anchor>/<date>/<session> the parent handle ends at <date>, and the last step opens the
    // session from there.
    platform::ContainedDir parent = recordings.walk(relative->parent_path());
    platform::ContainedDir folder = parent.walk(relative->filename());
    return HeldSession{std::move(parent), std::move(folder)};
  } catch (const platform::PathEscapeError& refusal) {
    // Only "does not exist" is reported as nothing there, since delete_rejected_session may take
    // that as a removal already done. Every other refusal stays an error.
    if (refusal.code() == ENOENT) {
      return std::nullopt;
    }
    throw IntakeReviewError("录播会话目录无效");
  } catch (const platform::PlatformError&) {
    throw IntakeReviewError("录播会话目录无效");
  }
}

// A JSON object stored in the held folder; an empty object when it is missing, unreadable,
// not an object, or not a plain file.
Json read_held_object(const platform::ContainedDir& folder, std::string_view name) {
  // 16 shifted left by 20 bits is 16 MiB, the limit given to the read.
  constexpr std::size_t kMaxStateBytes = 16U << 20U;
  try {
    const std::optional<std::string> content = folder.read_file(std::string(name), kMaxStateBytes);
    Json value = content ? json_text::parse(*content) : Json::object();
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    // An empty object carries no status, so an unreadable state file does not count as rejected
    // and a first deletion is refused.
    return Json::object();
  }
}

// Removes the held folder and everything in it; a folder swapped meanwhile is refused.
void remove_held_session(const HeldSession& held) {
  try {
    // The name alone could by now belong to another folder, so the id of the folder opened earlier
    // goes with it.
    held.parent.remove_tree(held.folder.path().filename().string(), held.folder.id());
  } catch (const platform::PathEscapeError&) {
    throw IntakeReviewError("录播会话目录无效");
  } catch (const platform::PlatformError&) {
    throw IntakeReviewError("删除录播目录失败，请稍后重试");
  }
}

}  // namespace

std::string_view intake_status_text(IntakeStatus status) {
  return enum_text::text_of(kIntakeStatusTexts, status);
}

std::optional<IntakeStatus> parse_intake_status(std::string_view text) {
  return enum_text::parse(kIntakeStatusTexts, text);
}

std::string_view deletion_status_text(DeletionStatus status) {
  return enum_text::text_of(kDeletionStatusTexts, status);
}

std::optional<DeletionStatus> parse_deletion_status(std::string_view text) {
  return enum_text::parse(kDeletionStatusTexts, text);
}

bool intake_review_enabled(const Json& config) {
  return automation_settings::automation_settings(config).require_recording_confirmation;
}

double preview_seconds(const Json& config) {
  return automation_settings::automation_settings(config).recording_preview_seconds;
}

// Places a window of at most `length` seconds inside a single segment; it does not run across a
// segment boundary. With segments of 100 and 60 seconds and a length of 20, the head is 0 to 20 of
// the first and the tail 40 to 60 of the second. A lone segment of 12 seconds gives 0 to 12 for
// all three samples.
SampleWindow sample_window(std::string_view id, const std::vector<ProbedSegment>& segments,
                           double length) {
  double total = 0;
  for (const ProbedSegment& segment : segments) {
    total += segment.duration_seconds;
  }
  if (segments.empty() || total <= 0) {
    throw IntakeReviewError("录播视频没有可预览的有效时长");
  }
  if (id == "head") {
    const ProbedSegment& first = segments.front();
    return {first.path, 0.0, std::min(length, first.duration_seconds)};
  }
  if (id == "tail") {
    const ProbedSegment& last = segments.back();
    const double duration = std::min(length, last.duration_seconds);
    return {last.path, std::max(0.0, last.duration_seconds - duration), duration};
  }
  // Any id other than head and tail ends up here. With segments of 30 and 100 seconds the midpoint
  // is 65: the first segment ends before it, so the second holds it, at 35 seconds of its own
  // time, and a 20 second window starts at 25.
  const double midpoint = total / 2;
  double before = 0;
  // The durations add up to more than the midpoint, so the loop settles on a segment itself; the
  // last one is just the starting value.
  const ProbedSegment* holder = &segments.back();
  for (const ProbedSegment& segment : segments) {
    if (before + segment.duration_seconds >= midpoint) {
      holder = &segment;
      break;
    }
    before += segment.duration_seconds;
  }
  const double local_midpoint = midpoint - before;
  const double duration = std::min(length, holder->duration_seconds);
  const double start =
      std::max(0.0, std::min(local_midpoint - duration / 2, holder->duration_seconds - duration));
  return {holder->path, start, duration};
}

// Takes neither generation lock, so it answers without waiting for samples being made; a session
// in generating gives nullopt.
std::optional<Json> settled_intake_review(const fs::path& session_dir) {
  Json stored = read_state(utils::resolve_path(session_dir));
  if (!settled(status_of(stored))) {
    return std::nullopt;
  }
  return stored;
}

// Returns the state the session ends up in. A failed generation is stored and returned with status
// error rather than thrown, so callers have to look at the status. An invalid folder or segment
// and a stop are thrown.
Json ensure_intake_review(const fs::path& session_dir, const Json& config,
                          const logging::Logger& logger, const IntakeReviewOptions& options) {
  const bool force = options.force;
  const std::optional<fs::path>& completed_segment = options.completed_segment;
  const fs::path session = utils::resolve_path(session_dir);
  if (platform::checked_entry_kind(session) != platform::EntryKind::directory) {
    throw IntakeReviewError("录播会话目录不存在");
  }
  // The mutex comes first and the file lock second, as in record_regeneration_failure; taking them
  // in opposite orders could leave two threads waiting for each other.
  std::lock_guard<std::mutex> in_process(generation_mutex());
  platform::FileLock across_processes(session / kGenerationLockName);
  across_processes.lock();

  // Read after both locks are held: a caller that waited for another generation finds its finished
  // result here and returns it instead of cutting the samples again.
  const Json stored = read_state(session);
  if (!force && settled(status_of(stored))) {
    return stored;
  }

  std::optional<fs::path> chosen;
  if (completed_segment) {
    chosen = utils::resolve_path(*completed_segment);
  } else if (force && !text_or(stored, "completed_segment").empty()) {
    // A forced run without a segment falls back to the one sampled before. Without this,
    // regenerating while the live is still being recorded would end in the waiting answer below.
    chosen = utils::resolve_path(text_or(stored, "completed_segment"));
  }
  // The segment must lie directly in this session's segments folder. The check runs before
  // anything is stored, so a wrong path leaves the earlier state untouched.
  if (chosen && (!non_empty_file(*chosen) || !is_video_suffix(*chosen) ||
                 chosen->parent_path() != session_layout::segments_folder(session))) {
    throw IntakeReviewError("已完成录播分段无效");
  }
  // While recording goes on, the session's files cannot be sampled as a whole. The answer is not
  // stored, so a later call starts from the same point.
  if (!chosen && session_recording(session)) {
    return Json{{"status", intake_status_text(IntakeStatus::waiting_completed_segment)},
                {"session", session.string()},
                {"samples", Json::array()}};
  }

  // Built from an empty object, so a forced run drops an earlier decision and its confirmed
  // product; created_at is the one value carried over from the old review.
  Json state = Json::object();
  state["version"] = 1;
  state["status"] = intake_status_text(IntakeStatus::generating);
  state["session"] = session.string();
  state["created_at"] = text_or(stored, "created_at", now_text());
  state["updated_at"] = now_text();
  state["samples"] = Json::array();
  state["error"] = "";
  state["completed_segment"] = chosen ? chosen->string() : std::string();
  // Stored before the slow work, so that the session is listed as generating. If the process dies,
  // this state stays behind, and since it is not settled the next call begins again.
  store_state(session, state);

  // The callback may be empty, and calling an empty std::function throws.
  const auto stopping = [&] { return options.stop_requested && options.stop_requested(); };
  try {
    // A probe takes seconds on a busy machine: a stop ends it as it ends a cut.
    const std::vector<ProbedSegment> probed =
        probe_sources(chosen, session, options.stop_requested);
    if (probed.empty()) {
      throw IntakeReviewError("录播会话中没有有效视频分段");
    }
    double total = 0;
    for (const ProbedSegment& segment : probed) {
      total += segment.duration_seconds;
    }
    const double length = preview_seconds(config);
    // Collected apart from the state and put into it after the third sample is done, so an error
    // state holds no partial list.
    Json samples = Json::array();
    for (const SampleKind& kind : kSamples) {
      const SampleWindow window = sample_window(kind.id, probed, length);
      // decide_intake_review accepts a sample only as an .mp4 directly in this folder, so the path
      // and that check have to change together.
      const fs::path video = session / kPreviewFolderName / (std::string(kind.id) + ".mp4");
      if (stopping()) {
        throw IntakePreviewsStopped("录播确认样片生成已停止");
      }
      make_preview(window, video, kind.id, options.stop_requested);
      samples.push_back(Json{{"id", kind.id},
                             {"label", kind.label},
                             {"video", video.string()},
                             {"source_name", window.segment.filename().string()},
                             {"start_seconds", round3(window.start_seconds)},
                             {"duration_seconds", round3(window.duration_seconds)}});
    }
    state["status"] = intake_status_text(IntakeStatus::pending);
    state["updated_at"] = now_text();
    state["total_duration_seconds"] = round3(total);
    state["samples"] = samples;
    store_state(session, state);
    if (logger) {
      logger->info("已完成录播分段的头中尾样片已生成，等待用户确认直播与产品：{}",
                   session.filename().string());
    }
    return state;
  } catch (const std::exception& failure) {
    // The stop flag is asked, not the type of the exception, because a probe or cut that was ended
    // by a stop may fail with some other error.
    if (stopping()) {
      // Nothing was decided: whoever asks next finds the session as it was and samples it.
      put_back_state(session, stored);
      throw IntakePreviewsStopped("录播确认样片生成已停止");
    }
    const std::string detail = stored_failure(failure);
    state["status"] = intake_status_text(IntakeStatus::error);
    state["updated_at"] = now_text();
    state["error"] = detail;
    store_state(session, state);
    if (logger) {
      logger->error("录播确认样片生成失败，字幕识别已暂停：{} | {}", session.filename().string(),
                    detail);
    }
    return state;
  }
}

std::size_t remove_abandoned_sample_folders() {
  // The prefix is the one make_preview builds its work folders with; if the two differed,
  // leftovers would not be found.
  return process_leftovers::remove_ended_makers_folders(kSampleFolderPrefix);
}

namespace {

std::string live_label(const fs::path& session, const Json& record) {
  // With only the start filled in, the label names the live alone, and it is empty when the start
  // is unknown.
  return clip_names::clip_label({.live_started_at = clip_names::live_started_at(session, record)});
}

// What the seller knows a recording by: the live's start in Beijing time, the segment each
// sample was cut from, and the live it continues after a drop.
void add_seller_names(Json& state, const fs::path& session, const Json& record) {
  const auto started = clip_names::live_started_at(session, record);
  // The key is present even when the start is unknown, with null as its value.
  state["live_started_at"] = started ? Json(time_text::local_iso(*started)) : Json(nullptr);
  state["session_label"] = live_label(session, record);
  if (state.contains("samples") && state["samples"].is_array()) {
    for (Json& sample : state["samples"]) {
      const std::string source = sample.is_object() ? text_or(sample, "source_name") : "";
      if (!source.empty()) {
        // The path is put together just to read the segment number from its name, so the segment
        // file need not exist any more.
        sample["source_label"] = clip_names::clip_label(clip_names::segment_place(
            session / session_layout::kSegmentsFolderName / source, record));
      }
    }
  }
  // The key is added only for a live that continues another one, so readers have to expect it to
  // be absent.
  if (const auto reconnect = live_reconnect::reconnect_of(session, record)) {
    state["reconnect_of"] =
        Json{{"session", reconnect->previous_session.string()},
             {"session_label", live_label(reconnect->previous_session, reconnect->previous_record)},
             {"gap_seconds", reconnect->gap_seconds}};
  }
}

// pending_intake_review for a recordings root already resolved.
std::optional<Json> pending_review_in(const fs::path& root, const fs::path& state_file) {
  const fs::path session = utils::resolve_path(state_file.parent_path());
  // Repeated for each state file, since its resolved folder can lie elsewhere than the path the
  // walk came by.
  if (!path_guard::is_within(session, root)) {
    return std::nullopt;
  }
  Json state = read_state(session);
  if (!awaits_user(status_of(state))) {
    return std::nullopt;
  }
  const Json record = utils::read_optional_json_object(session / session_layout::kSessionFileName);
  std::string anchor = text_or(object_or_empty(record, "anchor"), "name");
  if (anchor.empty()) {
    // The folder layout is <root>/<anchor>/<date>/<session>, so two levels up stands in for a name
    // the record lacks.
    anchor = session.parent_path().parent_path().filename().string();
  }
  // The stored path is replaced by the folder the state was just read from. These additions go
  // into the answer and are not written back.
  state["session"] = session.string();
  state["session_name"] = session.filename().string();
  state["anchor_name"] = anchor;
  add_seller_names(state, session, record);
  return state;
}

}  // namespace

std::optional<Json> pending_intake_review(const fs::path& recordings_dir, const fs::path& session) {
  return pending_review_in(utils::resolve_path(recordings_dir), session / kStateFileName);
}

// Walks the whole tree for state files, sorts them newest first and reads them until enough
// pending ones are found. The limit therefore counts reviews that await the user, not files looked
// at.
std::vector<Json> list_pending_intake_reviews(const fs::path& recordings_dir, int limit) {
  std::vector<Json> entries;
  const fs::path root = utils::resolve_path(recordings_dir);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return entries;
  }
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  // An error while stepping ends the walk, and what was found so far is still returned.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == kStateFileName) {
      std::error_code time_error;
      // If the time cannot be read, the standard library gives the smallest time value, so that
      // entry sorts last instead of being lost.
      found.emplace_back(it->last_write_time(time_error), it->path());
    } else if (it.depth() == kSessionChildDepth && holds_no_intake_state(it->path())) {
      // A season holds thousands of segment, clip and preview folders; the state file is
      // written only beside session.json.
      it.disable_recursion_pending();
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // A limit of zero or below counts as 1; a negative number converted to size_t would otherwise
  // become huge.
  const std::size_t maximum = static_cast<std::size_t>(std::max(1, limit));
  for (const auto& [time, path] : found) {
    if (entries.size() >= maximum) {
      break;
    }
    if (auto pending = pending_review_in(root, path)) {
      entries.push_back(std::move(*pending));
    }
  }
  return entries;
}

// Adds to contained_session that the folder must exist. The deletion uses contained_session
// directly, because a finished one has no folder left.
fs::path resolve_review_session(const fs::path& recordings_dir, const Json& session_value) {
  const fs::path session = contained_session(recordings_dir, session_value);
  std::error_code error;
  if (!fs::is_directory(session, error)) {
    throw IntakeReviewError("录播会话目录无效");
  }
  return session;
}

// Moves a pending review to accepted or rejected. Repeating the same decision returns the stored
// state, the opposite one is refused, and for an acceptance the samples, mode and product are all
// settled before the state changes.
Json decide_intake_review(const fs::path& recordings_dir, const Json& session_value,
                          std::string_view decision_text, const Json& config,
                          const std::string& product_key, const std::string& product_name,
                          std::string_view processing_mode) {
  const fs::path session = resolve_review_session(recordings_dir, session_value);
  Json state = read_state(session);
  const std::optional<IntakeStatus> decision =
      parse_intake_status(text::to_lower(text::trim(decision_text)));
  // The parser also knows texts such as "pending", so the two real decisions are picked out here.
  if (decision != IntakeStatus::accepted && decision != IntakeStatus::rejected) {
    throw IntakeReviewError("录播确认结果无效");
  }
  const std::optional<IntakeStatus> status = status_of(state);
  const Json* confirmed = json_text::member(state, "confirmed_product");
  // A repeated acceptance counts as done only if its product was stored with it; without one it
  // falls through to the refusal below.
  if (status == decision &&
      (decision == IntakeStatus::rejected || (confirmed && confirmed->is_object()))) {
    return state;
  }
  if (status == IntakeStatus::accepted || status == IntakeStatus::rejected) {
    throw IntakeReviewError("录播确认结果已经生效，不能反向修改");
  }
  if (status != IntakeStatus::pending) {
    throw IntakeReviewError("录播确认样片尚未准备完成");
  }
  std::string mode;
  Json product;
  if (decision == IntakeStatus::accepted) {
    const Json* samples = json_text::member(state, "samples");
    const fs::path preview_folder = session / kPreviewFolderName;
    // A missing or wrong list makes this false, and the loop condition then keeps samples from
    // being dereferenced.
    bool complete = samples && samples->is_array() && samples->size() == 3;
    for (std::size_t i = 0; complete && i < samples->size(); ++i) {
      const Json& sample = (*samples)[i];
      const fs::path video = utils::resolve_path(text_or(sample, "video"));
      complete = sample.is_object() && fs::is_regular_file(video) &&
                 text::to_lower_ascii(video.extension().string()) == ".mp4" &&
                 video.parent_path() == preview_folder;
    }
    if (!complete) {
      throw IntakeReviewError("三个确认样片不完整，不能开始字幕识别");
    }
    // A null config means that the caller has nothing to look up a product with. A rejection does
    // not get here and needs none.
    if (config.is_null()) {
      throw IntakeReviewError("必须先确认本场产品，才能开始字幕识别");
    }
    mode = text::to_lower(text::trim(processing_mode));
    if (mode.empty()) {
      mode = video_preferences::processing_mode(config);
    } else if (mode != "fast" && mode != "quality") {
      throw IntakeReviewError("成片模式无效");
    }
    try {
      // Comes before the state is stored: if the product is refused, the review stays pending and
      // can be decided again. The name is passed only when the key is empty.
      product = product_classifier::set_manual_product_override(
          session, product_key, config, product_key.empty() ? Json(product_name) : Json());
    } catch (const IntakeReviewError&) {
      throw;
    } catch (const std::exception& error) {
      throw IntakeReviewError(error.what());
    }
  }
  state["status"] = intake_status_text(*decision);
  state["decision_at"] = now_text();
  state["updated_at"] = state["decision_at"];
  state["error"] = "";
  if (decision == IntakeStatus::accepted) {
    // Key and name come from the override's result rather than the arguments, since the caller may
    // have given only one of them.
    state["confirmed_product"] = Json{{"key", text_or(product, "key")},
                                      {"name", text_or(product, "name")},
                                      {"source", "manual_override"}};
    state["processing_mode"] = mode;
  }
  store_state(session, state);
  return state;
}

// Checks and returns the folder but changes nothing. pending and error are settled states, so the
// generation that follows has to be forced.
fs::path reset_intake_review(const fs::path& recordings_dir, const Json& session_value) {
  const fs::path session = resolve_review_session(recordings_dir, session_value);
  const std::optional<IntakeStatus> status = status_of(read_state(session));
  // A pending review's preview can have been moved away or damaged since it was made; until
  // the seller decides, making the three again costs only time.
  if (status != IntakeStatus::error && status != IntakeStatus::generating &&
      status != IntakeStatus::pending) {
    throw IntakeReviewError("当前样片状态不需要重新生成");
  }
  return session;
}

void record_regeneration_failure(const fs::path& session, const std::string& detail) {
  std::lock_guard<std::mutex> in_process(generation_mutex());
  platform::FileLock across_processes(session / kGenerationLockName);
  across_processes.lock();
  // Read again under the locks, since a generation may have finished while this call was waiting.
  Json state = read_state(session);
  const std::optional<IntakeStatus> status = status_of(state);
  // A review that is pending or decided by now is kept; the late failure must not replace samples
  // the user can already see or a decision already made.
  if (status != IntakeStatus::error && status != IntakeStatus::generating) {
    return;
  }
  state["status"] = intake_status_text(IntakeStatus::error);
  state["updated_at"] = now_text();
  state["samples"] = Json::array();
  state["error"] = detail;
  store_state(session, state);
}

// With an operation id the deletion can be repeated: its receipt goes from deleting to deleted,
// and a call with the same id continues where the last one ended. Without an id there is no
// receipt, and a second call fails because the folder is gone.
fs::path delete_rejected_session(const fs::path& recordings_dir, const Json& session_value,
                                 task_store::TaskStore& store,
                                 const std::optional<std::string>& operation_id) {
  const fs::path root = utils::resolve_path(recordings_dir);
  const fs::path session = contained_session(root, session_value);
  std::optional<std::string> id;
  fs::path receipt;
  if (operation_id) {
    const std::string trimmed = text::trim(*operation_id);
    if (!is_canonical_uuid(trimmed)) {
      throw IntakeReviewError("删除操作编号无效");
    }
    // Lower case and without hyphens, so that one id written in two ways leads to the same
    // receipt: 36 characters become 32.
    id = text::to_lower_ascii(trimmed);
    std::string hex = *id;
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    receipt = root / kReceiptFolderName / (hex + ".json");
  }
  std::lock_guard<std::mutex> guard(deletion_mutex());
  // The receipts live in the recordings folder too; no link inside it may carry them out.
  std::optional<platform::ContainedWrites> contained;
  try {
    // The optional is declared outside the try block so that the confinement lasts until the
    // function returns, covering the receipt written after the removal.
    contained.emplace(root);
  } catch (const platform::PlatformError&) {
    throw IntakeReviewError("录播会话目录无效");
  }
  std::error_code error;
  Json stored_receipt;
  const bool has_receipt = id && fs::exists(receipt, error);
  if (has_receipt) {
    try {
      stored_receipt = utils::read_json(receipt);
    } catch (const std::exception&) {
      // An unreadable receipt becomes null and is refused just below, as it cannot show which
      // session it was for.
      stored_receipt = Json();
    }
    if (!stored_receipt.is_object()) {
      throw IntakeReviewError("删除操作记录无效，已拒绝继续");
    }
    // An id belongs to one session; using it again for another would otherwise skip the check for
    // rejection.
    if (text_or(stored_receipt, "operation_id") != *id ||
        text_or(stored_receipt, "session") != session.string()) {
      throw IntakeReviewError("删除操作编号与录播不匹配");
    }
    const std::optional<DeletionStatus> status =
        parse_deletion_status(text_or(stored_receipt, "status"));
    if (status == DeletionStatus::deleted) {
      // symlink_status looks at the entry itself, so even a link that leads nowhere counts as the
      // folder having come back.
      if (fs::exists(fs::symlink_status(session, error))) {
        throw IntakeReviewError("已删除的录播目录再次出现，已拒绝继续");
      }
      return session;
    }
    if (status != DeletionStatus::deleting) {
      throw IntakeReviewError("删除操作记录状态无效，已拒绝继续");
    }
  }
  // Needs a filled receipt, either read above or created below, and is called only where an
  // operation id was given.
  const auto mark_deleted = [&] {
    stored_receipt["status"] = deletion_status_text(DeletionStatus::deleted);
    stored_receipt["completed_at"] = now_text();
    utils::write_json(receipt, stored_receipt);
  };
  const std::optional<HeldSession> held = hold_session(root, session);
  if (!held) {
    // The receipt says deleting and the folder is gone: an earlier call removed it but ended
    // before recording that, so just the record is completed.
    if (has_receipt) {
      mark_deleted();
      return session;
    }
    throw IntakeReviewError("录播会话目录无效");
  }
  // With a receipt the rejection was already checked before the receipt was written. A
  // half-finished removal may have taken the state file with it, so asking again could block the
  // retry for good.
  if (!has_receipt &&
      status_of(read_held_object(held->folder, kStateFileName)) != IntakeStatus::rejected) {
    throw IntakeReviewError("只能删除已明确拒绝的录播");
  }
  if (recording_status(read_held_object(held->folder, session_layout::kSessionFileName))) {
    throw IntakeReviewError("录播仍在进行，不能删除");
  }
  std::vector<Json> rows;
  try {
    // If the tasks cannot be read, the deletion is refused, since one of them might still be using
    // the files.
    rows = store.for_session(session);
  } catch (const std::exception&) {
    throw IntakeReviewError("无法确认录播任务状态，已拒绝删除");
  }
  for (const Json& row : rows) {
    const auto status = task_store::parse_task_status(text_or(row, "status"));
    // Tasks in other states do not hold the deletion back.
    if (status == task_store::TaskStatus::queued || status == task_store::TaskStatus::processing) {
      throw IntakeReviewError("录播仍有排队或处理中的任务，不能删除");
    }
  }
  // Written before anything is removed. If the process ends during the removal, this record is
  // what lets the same id resume; the other order would leave a damaged session with no trace of
  // why.
  if (id && !has_receipt) {
    fs::create_directories(receipt.parent_path());
    stored_receipt = Json{{"version", 1},
                          {"operation_id", *id},
                          {"session", session.string()},
                          {"status", deletion_status_text(DeletionStatus::deleting)},
                          {"created_at", now_text()}};
    utils::write_json(receipt, stored_receipt);
  }
  remove_held_session(*held);
  // Reached only when the removal did not throw; after a failure the receipt stays at deleting and
  // the call can be repeated.
  if (id) {
    mark_deleted();
  }
  return session;
}

}  // namespace vosketra::intake_review
