/*
 * Finds final records under the recordings root and reads, judges and writes the review state
 * beside each. A file that cannot be parsed comes back as a state whose status is invalid, and
 * review_status_of turns any stored state into one ReviewStatus. The rerender functions build on
 * this: they walk three folder levels to the sessions, keep the records whose state is
 * `processing`, and can rewrite those as failed. State files are written through
 * write_review_state, which replaces the file and then announces the change.
 */
#include "review/review_state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/publisher.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

// Read in both directions, by review_status_text and parse_review_status, so a new status needs a
// row here; without one it would be written as "invalid".
constexpr std::array<std::pair<ReviewStatus, std::string_view>, 8> kStatusNames = {{
    {ReviewStatus::pending, "pending"},
    {ReviewStatus::processing, "processing"},
    {ReviewStatus::completed, "completed"},
    {ReviewStatus::failed, "failed"},
    {ReviewStatus::rejected, "rejected"},
    {ReviewStatus::accepted, "accepted"},
    {ReviewStatus::publish_failed, "publish_failed"},
    {ReviewStatus::invalid, "invalid"},
}};

// Links to folders count as folders, as is_directory follows them; final_records_within later
// drops what leads outside the root. A folder that cannot be opened gives none. The check of each
// entry has its own error code, so one unreadable entry does not stop the loop.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_directory(kind_error)) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string_view review_status_text(ReviewStatus status) {
  for (const auto& [value, name] : kStatusNames) {
    if (value == status) {
      return name;
    }
  }
  return "invalid";
}

std::optional<ReviewStatus> parse_review_status(std::string_view text) {
  const std::string wanted = text::to_lower(text::trim(text));
  for (const auto& [value, name] : kStatusNames) {
    // The word "invalid" in a file is not accepted as a name; it gives nullopt, which
    // review_status_of maps back to `invalid`.
    if (value != ReviewStatus::invalid && name == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

fs::path review_state_path(const fs::path& final_record) {
  return final_record.parent_path() /
         (final_record.stem().string() + std::string(kReviewStateSuffix));
}

Json missing_review_state() {
  // A listing asks this of most of a season's clips: a copy costs less than building it.
  static const Json kMissing{{"status", "pending"}, {"updated_at", nullptr}, {"error", nullptr}};
  return kMissing;
}

Json read_review_state(const fs::path& final_record) {
  const fs::path path = review_state_path(final_record);
  if (!platform::entry_exists(path)) {
    return missing_review_state();
  }
  Json state;
  try {
    state = json_text::read_file(path);
  } catch (const std::exception&) {
    return Json{{"status", "invalid"},
                {"updated_at", nullptr},
                {"error", std::string(kCorruptReviewStateMessage)}};
  }
  if (!state.is_object()) {
    return Json{{"status", "invalid"}};
  }
  return state;
}

ReviewStatus review_status_of(const Json& state) {
  // Examples: {} and {"status": "  "} are pending, {"status": " Failed "} is failed, {"status":
  // "done"} and {"status": 7} are invalid.
  const Json* status = json_text::member(state, "status");
  if (status == nullptr || status->is_null()) {
    return ReviewStatus::pending;
  }
  if (!status->is_string()) {
    return ReviewStatus::invalid;
  }
  const std::string text = text::trim(status->get<std::string>());
  if (text.empty()) {
    return ReviewStatus::pending;
  }
  return parse_review_status(text).value_or(ReviewStatus::invalid);
}

Json write_review_state(const fs::path& final_record, ReviewStatus status, const Json& fields) {
  if (status == ReviewStatus::invalid) {
    throw std::invalid_argument("a review state is never written as invalid");
  }
  Json state = Json::object();
  state["schema_version"] = kReviewStateSchemaVersion;
  state["status"] = std::string(review_status_text(status));
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      // Skipping these two lets a caller pass a whole earlier state as `fields`, as fail_rerenders
      // does, without its old status overwriting the new one.
      if (key != "schema_version" && key != "status") {
        state[key] = value;
      }
    }
  }
  utils::write_json(review_state_path(final_record), state);
  // Announced after the write, so a write that throws announces nothing.
  tree_changes::announce_clip_change(final_record);
  return state;
}

fs::path session_for_metadata(const fs::path& final_record) {
  return session_for_resolved_metadata(utils::resolve_path(final_record));
}

fs::path session_for_resolved_metadata(const fs::path& resolved) {
  // When the text form is recognised, its parts alone decide, and a mismatch throws at once. The
  // folder-by-folder check below runs only for paths it does not recognise.
  if (const auto record = session_layout::record_path_text(resolved.native())) {
    if (record->final_folder != session_layout::kFinalFolderName ||
        !session_layout::is_segment_name(record->segment) ||
        record->clips != session_layout::kClipsFolderName) {
      throw ReviewError(std::string(kNoSessionMessage));
    }
    return fs::path(record->session);
  }
  const fs::path final_dir = resolved.parent_path();
  const fs::path segment_dir = final_dir.parent_path();
  const fs::path clips_dir = segment_dir.parent_path();
  // For /rec/a/d/s/clips/segment_0001/final/clip_001_final.json the three parents are final,
  // segment_0001 and clips, and the result is /rec/a/d/s. A relative
  // clips/segment_0001/final/x.json is refused, because nothing above clips is left to return.
  const bool shaped = resolved.has_filename() &&
                      final_dir.filename() == session_layout::kFinalFolderName &&
                      session_layout::is_segment_name(segment_dir.filename().string()) &&
                      clips_dir.filename() == session_layout::kClipsFolderName &&
                      clips_dir.has_parent_path() && clips_dir.parent_path() != clips_dir;
  if (!shaped) {
    throw ReviewError(std::string(kNoSessionMessage));
  }
  return clips_dir.parent_path();
}

std::vector<fs::path> session_folders_of(const fs::path& recordings_root) {
  std::vector<fs::path> sessions;
  for (const fs::path& anchor : subfolders(recordings_root)) {
    for (const fs::path& date : subfolders(anchor)) {
      for (fs::path& session : subfolders(date)) {
        sessions.push_back(std::move(session));
      }
    }
  }
  return sessions;
}

namespace {

// The final records under the root for which `wanted` is true and whose resolved path stays
// inside the root, sorted by path. `wanted` is asked first: it may rule out most records more
// cheaply than resolving their folders does.
std::vector<fs::path> final_records_within(const fs::path& recordings_root,
                                           const std::function<bool(const fs::path&)>& wanted) {
  path_guard::ResolvedPaths paths;
  std::vector<fs::path> records;
  // Both sides of the containment test below are resolved paths; a root that cannot be resolved
  // gives no records.
  const std::optional<path_guard::ResolvedPaths::Resolved> root = paths.resolve(recordings_root);
  if (!root) {
    return records;
  }
  for (const fs::path& session : session_folders_of(recordings_root)) {
    for (const fs::path& record : publisher::final_metadata_files(session)) {
      if (!wanted(record)) {
        continue;
      }
      // A linked folder may lead out of the tree; what lies there is not ours to touch.
      const auto resolved = paths.resolve(record);
      if (resolved && platform::lies_below(resolved->path, root->path)) {
        records.push_back(record);
      }
    }
  }
  std::sort(records.begin(), records.end());
  return records;
}

// The records of final_records_under whose review state is `processing`, with that state. A
// season's records mostly have no state file: one look at a missing file rules them out.
std::vector<std::pair<fs::path, Json>> records_in_rerender(const fs::path& recordings_root) {
  std::map<fs::path, Json> states;
  // The predicate keeps each state it accepts, so the file is read once and the caller gets the
  // very state that was judged. An accepted record may still be dropped for lying outside the
  // root; its entry in `states` is then left unused.
  const auto processing = [&](const fs::path& record) {
    Json state = read_review_state(record);
    if (review_status_of(state) != ReviewStatus::processing) {
      return false;
    }
    states.insert_or_assign(record, std::move(state));
    return true;
  };
  std::vector<std::pair<fs::path, Json>> found;
  for (fs::path& record : final_records_within(recordings_root, processing)) {
    // Taken before `record` is moved into the pair, as the lookup needs its path; at() finds it
    // because each returned record passed the predicate.
    Json state = std::move(states.at(record));
    found.emplace_back(std::move(record), std::move(state));
  }
  return found;
}

}  // namespace

std::vector<fs::path> final_records_under(const fs::path& recordings_root) {
  return final_records_within(recordings_root, [](const fs::path&) { return true; });
}

bool rerender_in_progress(const fs::path& recordings_root) {
  return !records_in_rerender(recordings_root).empty();
}

// Takes the list by value because each state is edited in place and then handed over as the fields
// of the new one. The old "processing" among them is ignored by write_review_state.
std::vector<fs::path> fail_rerenders(std::vector<std::pair<fs::path, Json>> interrupted,
                                     const logging::Logger& logger) {
  std::vector<fs::path> changed;
  for (auto& [record, state] : interrupted) {
    state["error"] = std::string(kInterruptedRerenderMessage);
    state["completed_at"] = time_text::local_iso_now();
    state["completed_at_utc"] = time_text::utc_iso_now();
    // One try per record: a failed write is logged and the loop goes on, and the record enters
    // `changed` only after its write succeeded. The logger may be empty.
    try {
      write_review_state(record, ReviewStatus::failed, state);
      changed.push_back(record);
      if (logger) {
        logger->warn("成片重新生成未完成，已标记为失败：{}", record.string());
      }
    } catch (const std::exception& error) {
      if (logger) {
        logger->error("审核状态写入失败：{} | {}", review_state_path(record).string(),
                      error.what());
      }
    }
  }
  return changed;
}

std::vector<fs::path> fail_interrupted_rerenders(const fs::path& recordings_root,
                                                 const logging::Logger& logger) {
  return fail_rerenders(records_in_rerender(recordings_root), logger);
}

}  // namespace vosketra::review
