/*
 * Lets a user accept a whole live session by judging a few sample clips spread over its final
 * records. details_of is the centre: it reads the state file, picks the samples, matches each with
 * its stored verdict and derives the counts and the overall status, without writing.
 * record_sample_decision and complete_session_acceptance hold one lock while they check those
 * details, rewrite the state file and return freshly read details. The migration functions undo a
 * batch acceptance by setting aside the review states it made. Verdicts, completion and migration
 * first pass the folder through validated_session, so ids are built from the resolved path.
 */
#include "review/session_acceptance.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/enum_text.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "review/clip_names.hpp"
#include "review/publisher.hpp"
#include "review/review_state.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::session_acceptance {
namespace {

constexpr enum_text::Table<SampleDecision, 3> kSampleDecisionTexts = {{
    {SampleDecision::pending, "pending"},
    {SampleDecision::passed, "passed"},
    {SampleDecision::needs_changes, "needs_changes"},
}};

// Only "passed" is looked for in a stored state; the other three are derived in details_of. The
// file may also hold "reviewing", which is not in this table.
constexpr enum_text::Table<AcceptanceStatus, 4> kAcceptanceStatusTexts = {{
    {AcceptanceStatus::pending, "pending"},
    {AcceptanceStatus::ready, "ready"},
    {AcceptanceStatus::needs_changes, "needs_changes"},
    {AcceptanceStatus::passed, "passed"},
}};

namespace fs = std::filesystem;

constexpr int kDefaultSampleCount = 3;
constexpr std::string_view kBackupSuffix = ".auto-accepted-backup.json";

// Decisions and completions are read-modify-writes of one file; two requests landing together
// would otherwise each write their own copy and the last one would drop the other's verdict.
std::mutex& state_write_lock() {
  // One mutex serves all sessions. It is not recursive, and details_of is called while it is held,
  // so details_of must not lock it.
  static std::mutex lock;
  return lock;
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* value = json_text::member(object, key);
  if (!json_text::truthy(value)) {
    return std::nullopt;
  }
  return json_text::as_text(*value);
}

// A path stored in a final record; a relative one counts from the record's folder.
fs::path record_relative_path(const fs::path& final_record, const std::string& stored) {
  const fs::path value(stored);
  return utils::resolve_path(value.is_absolute() ? value : final_record.parent_path() / value);
}

// The path relative to the session, in the platform's own separators, such as
// clips/segment_0001/final/clip_001_final.json. It is both the sample's id and the key of its
// stored verdict, so changing its form would leave earlier verdicts unmatched and their samples
// pending. Both paths must be resolved alike.
std::string decision_key(const fs::path& session, const fs::path& final_record) {
  return final_record.lexically_relative(session).make_preferred().string();
}

// `decided_at` is set only together with a verdict. An entry with "pending", an unknown word or no
// decision counts as pending, and its time is cleared so that a pending sample never shows one.
SampleDecision stored_decision(const Json& decisions, const std::string& id,
                               std::optional<std::string>& decided_at) {
  const Json* entry = json_text::member(decisions, id);
  if (entry == nullptr || !entry->is_object()) {
    return SampleDecision::pending;
  }
  decided_at = optional_text(*entry, "decided_at");
  const std::optional<SampleDecision> decision =
      parse_sample_decision(json_text::text_or(*entry, "decision"));
  if (decision == SampleDecision::passed || decision == SampleDecision::needs_changes) {
    return *decision;
  }
  decided_at.reset();
  return SampleDecision::pending;
}

// Joins three records: the final record, the clip record it names in source_metadata, and the
// session record for the labels. Without a stored output video the item is named by the record's
// file stem.
SampleItem sample_item(const fs::path& session, const fs::path& final_record,
                       const Json& session_record, const Json& decisions) {
  const Json final_data = utils::read_optional_json_object(final_record);
  Json clip_data = Json::object();
  if (const std::string source = json_text::text_or(final_data, "source_metadata");
      !source.empty()) {
    clip_data = utils::read_optional_json_object(record_relative_path(final_record, source));
  }
  SampleItem item;
  item.id = decision_key(session, final_record);
  item.final_metadata = final_record;
  item.name = final_record.stem().string();
  if (const std::string output = json_text::text_or(final_data, "output_video"); !output.empty()) {
    // The name is taken from the stored path even when the file is gone; `video` is set only for a
    // regular file that exists.
    const fs::path video = record_relative_path(final_record, output);
    item.name = video.filename().string();
    std::error_code error;
    if (fs::is_regular_file(video, error)) {
      item.video = video;
    }
  }
  item.segment = final_record.parent_path().parent_path().filename().string();
  clip_names::ClipPlace place = clip_names::clip_place(final_record, session_record);
  item.clip_label = clip_names::clip_label(place);
  // The same place without its start time gives the short label, so the full label has to be made
  // first.
  place.live_started_at.reset();
  item.short_label = clip_names::clip_label(place);
  // The clip record's duration wins, then the final record's, then 0. A clip duration of 0 is a
  // value and does not fall through.
  const Json* duration = json_text::member(clip_data, "duration");
  std::optional<double> seconds = duration ? numbers::to_float(*duration) : std::nullopt;
  if (!seconds) {
    duration = json_text::member(final_data, "duration");
    seconds = duration ? numbers::to_float(*duration) : std::nullopt;
  }
  item.duration = seconds.value_or(0.0);
  item.product_name = json_text::text_or(final_data, "product_name");
  item.decision = stored_decision(decisions, item.id, item.decided_at);
  return item;
}

AcceptanceDetails details_of(const fs::path& session, const Json& config) {
  const Json state = utils::read_optional_json_object(acceptance_state_path(session));
  const Json& decisions = json_text::object_or_empty(state, "decisions");
  const std::vector<fs::path> finals = session_final_records(session);
  const Json session_record =
      utils::read_optional_json_object(session / session_layout::kSessionFileName);

  AcceptanceDetails details;
  details.videos_total = static_cast<int>(finals.size());
  details.completed_at = optional_text(state, "completed_at");
  // Samples are picked afresh on each call, so a changed number of final records or a changed
  // sample_count can shift them; verdicts stay under their ids and count only while their clip is
  // a sample.
  for (const std::size_t position :
       sample_positions(finals.size(), configured_sample_count(config))) {
    details.samples.push_back(sample_item(session, finals[position], session_record, decisions));
  }
  for (const SampleItem& sample : details.samples) {
    if (sample.decision == SampleDecision::passed) {
      ++details.passed;
    } else if (sample.decision == SampleDecision::needs_changes) {
      ++details.needs_changes;
    } else {
      ++details.pending;
    }
  }
  // Needed because an empty session also has no pending samples and would otherwise be ready.
  const bool any_samples = !details.samples.empty();
  // A stored "passed" wins over the counts, so a completed session stays passed even if its
  // samples change later. ready_to_complete below still follows the counts.
  if (json_text::text_or(state, "status") == status_name(AcceptanceStatus::passed)) {
    details.status = AcceptanceStatus::passed;
  } else if (details.needs_changes > 0) {
    details.status = AcceptanceStatus::needs_changes;
  } else if (any_samples && details.pending == 0) {
    details.status = AcceptanceStatus::ready;
  } else {
    details.status = AcceptanceStatus::pending;
  }
  details.ready_to_complete = any_samples && details.pending == 0 && details.needs_changes == 0;
  return details;
}

// The review state file of an automatically accepted clip goes aside under its backup name,
// so the clip is pending again. False when a backup of that name already exists.
bool set_aside_review_state(const fs::path& review_state) {
  // Turns clip_001_final.review.json into clip_001_final.review.auto-accepted-backup.json. The
  // erase needs a name ending in ".json", which review_state_path gives.
  std::string backup_name = review_state.filename().string();
  backup_name.erase(backup_name.size() - std::string_view(".json").size());
  backup_name += kBackupSuffix;
  return platform::rename_no_replace(review_state, review_state.parent_path() / backup_name);
}

}  // namespace

std::string_view decision_name(SampleDecision decision) {
  return enum_text::text_of(kSampleDecisionTexts, decision);
}

std::optional<SampleDecision> parse_sample_decision(std::string_view text) {
  return enum_text::parse(kSampleDecisionTexts, text);
}

std::string_view status_name(AcceptanceStatus status) {
  return enum_text::text_of(kAcceptanceStatusTexts, status);
}

Json SampleItem::to_json() const {
  Json item = Json::object();
  item["id"] = id;
  item["final_metadata"] = final_metadata.string();
  item["video"] = video ? Json(video->string()) : Json(nullptr);
  item["video_available"] = video_available();
  item["name"] = name;
  item["segment"] = segment;
  item["clip_label"] = clip_label;
  item["short_label"] = short_label;
  item["duration"] = duration;
  item["product_name"] = product_name;
  item["decision"] = decision_name(decision);
  item["decided_at"] = decided_at ? Json(*decided_at) : Json(nullptr);
  return item;
}

Json AcceptanceDetails::to_json() const {
  Json result = Json::object();
  result["status"] = status_name(status);
  result["sample_count"] = samples.size();
  result["passed"] = passed;
  result["needs_changes"] = needs_changes;
  result["pending"] = pending;
  result["ready_to_complete"] = ready_to_complete;
  result["completed_at"] = completed_at ? Json(*completed_at) : Json(nullptr);
  result["videos_total"] = videos_total;
  result["samples"] = Json::array();
  for (const SampleItem& sample : samples) {
    result["samples"].push_back(sample.to_json());
  }
  return result;
}

Json LegacyMigration::to_json() const {
  return Json{{"session", session.string()}, {"restored", restored}, {"migrated", migrated}};
}

Json LegacyMigrationTotals::to_json() const {
  return Json{{"sessions", sessions}, {"restored", restored}};
}

int configured_sample_count(const Json& config) {
  const Json* value =
      json_text::member(json_text::object_or_empty(config, "acceptance"), "sample_count");
  const std::optional<std::int64_t> count =
      value != nullptr ? numbers::to_int_truncated(*value) : std::nullopt;
  // Zero means the default, not no samples: 0 gives 3, -4 gives 1, and 5 stays 5. The upper bound
  // keeps the cast to int within range.
  if (!count || *count == 0) {
    return kDefaultSampleCount;
  }
  return static_cast<int>(std::clamp<std::int64_t>(*count, 1, 1'000'000));
}

// Spreads the samples evenly from the first record to the last. With 10 records and 3 wanted the
// exact points are 0, 4.5 and 9, and half-even rounding gives 0, 4, 9. With 2 records and 3 wanted
// the count drops to 2 and gives 0, 1.
std::vector<std::size_t> sample_positions(std::size_t total, int wanted) {
  std::vector<std::size_t> positions;
  if (total == 0) {
    return positions;
  }
  const std::size_t count =
      std::max<std::size_t>(1, std::min(total, static_cast<std::size_t>(std::max(wanted, 1))));
  // A single sample comes from the middle, such as index 5 of 10; the formula below would divide
  // by count - 1 = 0.
  if (count == 1) {
    positions.push_back(total / 2);
    return positions;
  }
  for (std::size_t index = 0; index < count; ++index) {
    const double exact = static_cast<double>(index * (total - 1)) / static_cast<double>(count - 1);
    const auto position = static_cast<std::size_t>(numbers::round_half_even(exact));
    if (std::find(positions.begin(), positions.end(), position) == positions.end()) {
      positions.push_back(position);
    }
  }
  return positions;
}

fs::path acceptance_state_path(const fs::path& session_dir) { return session_dir / kStateFileName; }

// Refuses a folder outside the recordings root, the root itself, and a folder without its session
// file. The result is the resolved path, and callers must go on with it rather than session_dir,
// or ids and comparisons might not match.
fs::path validated_session(const fs::path& session_dir, const Json& config) {
  const fs::path root = utils::resolve_path(utils::get_project_paths(config).recordings);
  const std::optional<fs::path> session = path_guard::resolve_within(session_dir, root);
  std::error_code error;
  if (!session || *session == root || !fs::is_directory(*session, error) ||
      !fs::is_regular_file(*session / session_layout::kSessionFileName, error)) {
    throw SessionAcceptanceError("直播会话目录无效");
  }
  return *session;
}

std::vector<fs::path> session_final_records(const fs::path& session) {
  // Resolved as every path below the recordings root is: inside a confined scope as it lies
  // below the held root, never again by name, which would follow a folder swapped for a link
  // since the session was checked out of the root.
  const fs::path folder = utils::resolve_path(session);
  std::vector<fs::path> records;
  for (const fs::path& record : publisher::final_metadata_files(session)) {
    fs::path resolved = utils::resolve_path(record);
    if (platform::lies_below(resolved, folder)) {
      records.push_back(std::move(resolved));
    }
  }
  // sample_positions yields indexes into this list, so its order decides which clips are the
  // samples.
  std::sort(records.begin(), records.end());
  return records;
}

AcceptanceDetails session_acceptance_details(const fs::path& session_dir, const Json& config) {
  return details_of(validated_session(session_dir, config), config);
}

AcceptanceDetails record_sample_decision(const fs::path& session_dir, const fs::path& final_record,
                                         std::string_view decision, const Json& config) {
  const fs::path session = validated_session(session_dir, config);
  const std::optional<SampleDecision> verdict = parse_sample_decision(text::trim(decision));
  // Only the two verdicts may be recorded; "pending" and unknown words are refused, so a verdict
  // can be replaced but not withdrawn.
  if (verdict != SampleDecision::passed && verdict != SampleDecision::needs_changes) {
    throw SessionAcceptanceError("不支持的抽样验收结果");
  }
  // Resolved so that it compares equal to final_metadata, which session_final_records has
  // resolved.
  const fs::path record = utils::resolve_path(final_record);

  const std::lock_guard<std::mutex> hold(state_write_lock());
  // Checked under the lock, against the samples as they are now: a final record of this session
  // that is not one of them is refused too.
  const AcceptanceDetails current = details_of(session, config);
  const auto sample =
      std::find_if(current.samples.begin(), current.samples.end(),
                   [&](const SampleItem& item) { return item.final_metadata == record; });
  if (sample == current.samples.end()) {
    throw SessionAcceptanceError("该成片不属于本场抽样范围");
  }
  const fs::path state_path = acceptance_state_path(session);
  Json state = utils::read_optional_json_object(state_path);
  const std::string now = time_text::local_iso_now();
  json_text::object_member(state, "decisions")[sample->id] =
      Json{{"decision", decision_name(*verdict)}, {"decided_at", now}};
  state["schema_version"] = 1;
  // Any value but "passed" lets details_of derive the status from the counts, so a new verdict
  // also reopens a session that had been completed.
  state["status"] = "reviewing";
  state["updated_at"] = now;
  utils::write_json(state_path, state);
  return details_of(session, config);
}

AcceptanceDetails complete_session_acceptance(const fs::path& session_dir, const Json& config) {
  const fs::path session = validated_session(session_dir, config);
  const std::lock_guard<std::mutex> hold(state_write_lock());
  const AcceptanceDetails current = details_of(session, config);
  if (current.samples.empty()) {
    throw SessionAcceptanceError("本场没有可验收成片");
  }
  if (current.needs_changes > 0) {
    throw SessionAcceptanceError("抽样中有需要调整的成片，暂不能通过整场验收");
  }
  if (current.pending > 0) {
    throw SessionAcceptanceError("请先确认全部抽样视频");
  }
  const fs::path state_path = acceptance_state_path(session);
  Json state = utils::read_optional_json_object(state_path);
  const std::string now = time_text::local_iso_now();
  state["schema_version"] = 2;
  state["status"] = status_name(AcceptanceStatus::passed);
  state["completed_at"] = now;
  state["updated_at"] = now;
  state["sampled_videos"] = current.samples.size();
  // `accepted_videos` beside a `completed_at` marks a batch acceptance for
  // migrate_legacy_batch_acceptance; left here, it would get this completion migrated.
  state.erase("accepted_videos");
  state.erase("errors");
  utils::write_json(state_path, state);
  return details_of(session, config);
}

LegacyMigration migrate_legacy_batch_acceptance(const fs::path& session_dir, const Json& config) {
  const fs::path session = validated_session(session_dir, config);
  LegacyMigration result{.session = session};

  const std::lock_guard<std::mutex> hold(state_write_lock());
  const fs::path state_path = acceptance_state_path(session);
  Json state = utils::read_optional_json_object(state_path);
  const Json* completed_at = json_text::member(state, "completed_at");
  // Both members together identify a batch acceptance. A migrated state has lost accepted_videos,
  // so a second run stops here.
  if (!json_text::truthy(json_text::member(state, "accepted_videos")) ||
      !json_text::truthy(completed_at)) {
    return result;
  }
  const Json batch_time = *completed_at;

  const fs::path state_backup = session / kStateBackupFileName;
  std::error_code error;
  // An existing backup is kept, so a repeated run after a failure does not replace the first copy.
  // symlink_status does not follow links, so a dangling link of this name counts as existing.
  if (!fs::exists(fs::symlink_status(state_backup, error))) {
    platform::copy_file_atomic(state_path, state_backup);
  }
  for (const fs::path& final_record : session_final_records(session)) {
    const Json review = review::read_review_state(final_record);
    if (review::review_status_of(review) != review::ReviewStatus::accepted) {
      continue;
    }
    const Json* accepted_at = json_text::member(review, "updated_at");
    // An accepted clip is undone only if its time equals the batch's completion time exactly; one
    // accepted at another moment keeps its review state.
    if (accepted_at == nullptr || *accepted_at != batch_time) {
      continue;
    }
    if (set_aside_review_state(review::review_state_path(final_record))) {
      ++result.restored;
    }
  }

  // The session state is rewritten last. If setting a file aside throws, accepted_videos is still
  // stored and the next run takes the session up again.
  const std::string now = time_text::local_iso_now();
  const Json& decisions = json_text::object_or_empty(state, "decisions");
  state["schema_version"] = 2;
  state["sampled_videos"] = decisions.size();
  state["migrated_from_batch_acceptance"] = true;
  state["migrated_at"] = now;
  state["updated_at"] = now;
  state.erase("accepted_videos");
  state.erase("errors");
  utils::write_json(state_path, state);
  result.migrated = true;
  return result;
}

// Collects the sessions first and migrates them afterwards in path order, each in its own try, so
// the failures caught below do not stop the rest. totals.sessions counts only those migrated.
LegacyMigrationTotals migrate_legacy_batch_acceptances(const Json& config) {
  const fs::path root = utils::resolve_path(utils::get_project_paths(config).recordings);
  std::vector<fs::path> sessions;
  std::error_code error;
  // <anchor>/<date>/<session>: exactly three levels below the root.
  for (fs::directory_iterator anchor(root, error), end; !error && anchor != end;
       anchor.increment(error)) {
    // Each level has its own error code, so a folder that cannot be opened is passed over without
    // ending the outer loops.
    std::error_code inner;
    for (fs::directory_iterator date(anchor->path(), inner); !inner && date != end;
         date.increment(inner)) {
      std::error_code innermost;
      for (fs::directory_iterator session(date->path(), innermost); !innermost && session != end;
           session.increment(innermost)) {
        std::error_code probe;
        if (fs::exists(acceptance_state_path(session->path()), probe)) {
          sessions.push_back(session->path());
        }
      }
    }
  }
  std::sort(sessions.begin(), sessions.end());

  LegacyMigrationTotals totals;
  for (const fs::path& session : sessions) {
    try {
      const LegacyMigration migration = migrate_legacy_batch_acceptance(session, config);
      if (migration.migrated) {
        ++totals.sessions;
        totals.restored += migration.restored;
      }
    } catch (const SessionAcceptanceError&) {
      // A folder that is no valid session has nothing to undo.
    } catch (const ValueError&) {
      // Nor has a session whose records cannot be used; the others still get migrated.
    } catch (const platform::PlatformError&) {
      // A file that cannot be set aside leaves this session for the next start.
    } catch (const fs::filesystem_error&) {
      // The same for a failure the file system reports directly.
    }
  }
  return totals;
}

}  // namespace vosketra::session_acceptance
