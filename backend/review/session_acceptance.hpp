// The sampled acceptance of a whole live session: a few final clips spread over the session,
// the user's verdict on each, the session passing once all passed, and the one-time undoing of
// an older version's batch acceptances. Thread-safe: every write of session_acceptance.json in
// this process runs under one lock, so decisions landing together keep each other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::session_acceptance {

VOSKETRA_DECLARE_ERROR(SessionAcceptanceError, ::vosketra::Error);

inline constexpr std::string_view kStateFileName = "session_acceptance.json";
inline constexpr std::string_view kStateBackupFileName =
    "session_acceptance.auto-accepted-backup.json";

// The verdict on one sample.
enum class SampleDecision { pending, passed, needs_changes };

// The session check as the details report it.
enum class AcceptanceStatus { pending, ready, needs_changes, passed };

std::string_view decision_name(SampleDecision decision);
// The decision spelled exactly `text`, else nullopt.
std::optional<SampleDecision> parse_sample_decision(std::string_view text);
std::string_view status_name(AcceptanceStatus status);

// One sample of the session.
struct SampleItem {
  std::string id;  // the final record's path relative to the session folder
  std::filesystem::path final_metadata;
  std::optional<std::filesystem::path> video;  // only when the file exists
  std::string name;
  std::string segment;
  std::string clip_label;   // "12月14日 20:15 场 · 第3段 · 片段1"
  std::string short_label;  // the clip within its live: "第3段 · 片段1"
  double duration = 0.0;
  std::string product_name;
  SampleDecision decision = SampleDecision::pending;
  std::optional<std::string> decided_at;

  bool video_available() const { return video.has_value(); }
  // {id, final_metadata, video, video_available, name, segment, clip_label, short_label,
  // duration, product_name, decision, decided_at}.
  Json to_json() const;
};

// The sample check of one session.
struct AcceptanceDetails {
  AcceptanceStatus status = AcceptanceStatus::pending;
  int passed = 0;
  int needs_changes = 0;
  int pending = 0;
  bool ready_to_complete = false;
  std::optional<std::string> completed_at;
  int videos_total = 0;
  std::vector<SampleItem> samples;

  // {status, sample_count, passed, needs_changes, pending, ready_to_complete, completed_at,
  // videos_total, samples}.
  Json to_json() const;
};

// What the migration of one session did.
struct LegacyMigration {
  std::filesystem::path session;
  int restored = 0;
  bool migrated = false;
  // {session, restored, migrated}.
  Json to_json() const;
};

// What the migration of the whole recordings tree did.
struct LegacyMigrationTotals {
  int sessions = 0;
  int restored = 0;
  // {sessions, restored}.
  Json to_json() const;
};

// acceptance.sample_count: 3 when missing, 0 or unusable; at least 1.
int configured_sample_count(const Json& config);

// The positions (from 0) of the samples among `total` final records for `wanted` samples:
// the middle one (the upper middle for an even total) for one sample, otherwise positions
// spread evenly from the first to the last, halves rounded to even, each taken once.
std::vector<std::size_t> sample_positions(std::size_t total, int wanted);

// session_acceptance.json of the session folder.
std::filesystem::path acceptance_state_path(const std::filesystem::path& session_dir);

// The resolved session folder: a folder below the configuration's recordings root holding
// session.json. Throws SessionAcceptanceError "直播会话目录无效" otherwise.
std::filesystem::path validated_session(const std::filesystem::path& session_dir,
                                        const Json& config);

// The session's final records clips/segment_*/final/clip_*_final.json, resolved and sorted
// by path; records whose links lead out of the session folder are left out.
std::vector<std::filesystem::path> session_final_records(const std::filesystem::path& session);

// The sample check of the session. Writes nothing. Throws SessionAcceptanceError for an
// invalid session.
AcceptanceDetails session_acceptance_details(const std::filesystem::path& session_dir,
                                             const Json& config);

// Stores the verdict ("passed" or "needs_changes", blanks ignored) on one current sample and
// returns fresh details; a verdict after completion reopens the check. Throws
// SessionAcceptanceError (and writes nothing) for an invalid session or decision, or a final
// record that is not one of the samples.
AcceptanceDetails record_sample_decision(const std::filesystem::path& session_dir,
                                         const std::filesystem::path& final_record,
                                         std::string_view decision, const Json& config);

// Passes the session once every sample passed and returns fresh details. Throws
// SessionAcceptanceError (and writes nothing) when there is no sample, a sample needs changes
// or a sample is still pending.
AcceptanceDetails complete_session_acceptance(const std::filesystem::path& session_dir,
                                              const Json& config);

// Undoes an older version's batch acceptance of the session: the clips accepted at the
// moment the session passed become pending again (their review states kept as backups, the
// state file backed up once) and the state is marked migrated, so a second run changes
// nothing. Throws SessionAcceptanceError for an invalid session, and file errors as they come.
LegacyMigration migrate_legacy_batch_acceptance(const std::filesystem::path& session_dir,
                                                const Json& config);

// Migrates every <anchor>/<date>/<session>/session_acceptance.json under the recordings root;
// a session that fails is skipped. Blocks for the file work.
LegacyMigrationTotals migrate_legacy_batch_acceptances(const Json& config);

}  // namespace vosketra::session_acceptance
