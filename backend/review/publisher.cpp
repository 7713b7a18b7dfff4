/*
 * Sorts a recorded session's finished clips into a category, date and session tree below the
 * outputs root and keeps the session's JSON records in step with its confirmed product.
 * publish_session lists the final records, runs each through gate_final, hands those that pass to
 * place_final, and records the outcome in the session's publish manifest. Old copies are listed
 * before anything is placed, because the cleanup afterwards compares that list with the new
 * results. When the product changes, reclassify_session_outputs rewrites the records first and
 * publishes only if no clip needs a new render. Nothing is held in memory between calls: the state
 * lives in the session's files and the outputs tree.
 */
#include "review/publisher.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <system_error>
#include <utility>

#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/account_session.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/step_manifest.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::publisher {
namespace {

namespace fs = std::filesystem;

// Stands in as the resolution source when the product handed to a sync carries none.
constexpr std::string_view kManualOverride = product_classifier::SOURCE_MANUAL_OVERRIDE;
constexpr std::string_view kWaitingReason =
    "整场产品尚未人工确认，成片保留在内部目录且暂不分类发布";
// Written both to a final record's preview_stale_reason and to a reset review's stale_reason, so
// the two can be matched.
constexpr std::string_view kStaleReason = "manual_product_change";

// Record labels of the read errors.
constexpr std::string_view kSessionLabel = "会话元数据";
constexpr std::string_view kSessionProductLabel = "会话产品";
constexpr std::string_view kReviewLabel = "成片审核状态";
constexpr std::string_view kFinalLabel = "最终成片元数据";
constexpr std::string_view kQcLabel = "成片质检报告";
constexpr std::string_view kAnalysisLabel = "分析结果";
constexpr std::string_view kClipLabel = "切片元数据";

using time_text::now_stamp;
using time_text::Stamp;

using logging::log_info;

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

using json_text::member_or_null;

// A setting as the configuration has always been read (truthiness), `fallback` when absent.
bool setting_flag(const Json& section, std::string_view key, bool fallback) {
  // Callers pass the field's current value in PublishSettings as the fallback, so a key missing
  // from the configuration leaves the struct's default in force.
  const Json* value = json_text::member(section, key);
  return value == nullptr ? fallback : product_classifier::flag_set(*value);
}

// A failed read and a file that holds something other than an object both surface as
// PublisherError, with the label and path in the message. Callers may therefore treat the result
// as an object without checking again.
Json read_record(const fs::path& path, std::string_view label) {
  Json record;
  try {
    record = json_text::read_file(path);
  } catch (const std::exception& error) {
    throw PublisherError(std::string(label) + "读取失败：" + path.string() + "：" + error.what());
  }
  if (!record.is_object()) {
    throw PublisherError(std::string(label) + "不是JSON对象：" + path.string());
  }
  return record;
}

// Looks at the path itself and not at a link's target, so a dangling link counts as present and
// goes on to read_record instead of passing for a missing file. Only absence gives nullopt; a file
// that is there but unusable raises.
std::optional<Json> read_record_if_exists(const fs::path& path, std::string_view label) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(path, ignored))) {
    return std::nullopt;
  }
  return read_record(path, label);
}

// The review state sits beside the final record under the same stem: a.json gives a.review.json.
// gate_final and the product sync both find it through this function, so the naming has to change
// in one place only.
fs::path review_state_for_metadata(const fs::path& final_record) {
  return final_record.parent_path() / (final_record.stem().string() + ".review.json");
}

// Directory iteration has no defined order; sorting by path text makes processing order and the
// results in the manifest repeatable.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end(), [](const fs::path& left, const fs::path& right) {
    return left.string() < right.string();
  });
  return paths;
}

// The folders directly in `folder` whose names start with "segment_".
std::vector<fs::path> segment_folders(const fs::path& folder) {
  // A folder that doesn't exist sets the error at construction, so the loop never starts and the
  // list is empty. An error while advancing ends the walk with what was found so far.
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (session_layout::is_segment_name(it->path().filename().string()) && it->is_directory()) {
      folders.push_back(it->path());
    }
  }
  return sorted(std::move(folders));
}

// The regular files directly in `folder` whose names `accept`s.
template <typename Accept>
std::vector<fs::path> files_in(const fs::path& folder, Accept accept) {
  // The name is tested before the file type, so the type is asked for only on matching entries.
  // The result is unsorted; callers merge the lists of several folders and sort once.
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (accept(it->path().filename().string()) && it->is_regular_file()) {
      files.push_back(it->path());
    }
  }
  return files;
}

// Where a session's copies go below the outputs root: <date>/<session folder>, each part a
// safe folder name.
struct SessionPlace {
  fs::path outputs_root;
  std::string date;
  std::string session_folder;
};

// Derives the place from session.json, with the folder names on disk as fallback.
// published_session_paths searches under the same session_folder that place_final writes to, so a
// change to this naming would hide the copies placed under the former name from the stale cleanup.
SessionPlace session_place(const fs::path& session, const Json& config) {
  const std::optional<Json> record =
      read_record_if_exists(session / session_layout::kSessionFileName, kSessionLabel);
  // A session without a record reads as an empty object, so each fallback below applies. The
  // conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const Json& session_record = record ? *record : Json::object();
  std::string session_id = json_text::text_or(session_record, "session_id");
  if (session_id.empty()) {
    session_id = session.filename().string();
  }
  session_id = utils::safe_filename(session_id);
  const Json& created_at = member_or_null(session_record, "created_at");
  // The parent folder's name is the default. A created_at of at least ten characters replaces it
  // with its first ten, which in an ISO timestamp are year, month and day; a shorter or non-string
  // value leaves the default.
  std::string date = session.parent_path().filename().string();
  if (created_at.is_string() && text::length(created_at.get<std::string>()) >= 10) {
    date = text::cut(created_at.get<std::string>(), 10);
  }
  const Json& anchor_name = member_or_null(member_or_null(session_record, "anchor"), "name");
  const std::string anchor =
      anchor_name.is_string() ? text::trim(anchor_name.get<std::string>()) : std::string();
  // Anchor "Ann" with session id "s1" gives the folder "Ann_s1"; with a missing, blank or
  // non-string anchor name it is just "s1".
  return {utils::get_project_paths(config).outputs, utils::safe_filename(date),
          utils::safe_filename(anchor.empty() ? session_id : anchor + "_" + session_id)};
}

// The canonical form of a path for comparisons: links and ".." resolved where they exist.
fs::path resolved(const fs::path& path) { return utils::resolve_path(path); }

// Deletes every copy listed before a run that this run placed elsewhere under the same file
// name (its clip moved to another category) and that lies inside the outputs root; returns
// the deleted paths. A copy already gone is no error.
std::vector<std::string> remove_stale_copies(const std::vector<fs::path>& copies,
                                             const Json& results, const fs::path& outputs_root) {
  // Collects where this run's clips now are, both as resolved paths and as bare file names.
  // Held-back results carry no video and add nothing, so an empty result list leads to no deletion
  // at all.
  std::set<fs::path> new_paths;
  std::set<std::string> new_names;
  for (const Json& result : results) {
    if (result.is_object() && result.value("status", "") == "published") {
      const fs::path video = json_text::as_text(member_or_null(result, "video"));
      new_paths.insert(resolved(video));
      new_names.insert(video.filename().string());
    }
  }
  std::vector<std::string> removed;
  for (const fs::path& copy : copies) {
    // A copy is deleted only if its file name was published in this run at a different path. If
    // segment_001_a.mp4 moves from category A to B, the copy under A matches by name but not by
    // path and goes. The copy of a clip that was held back this time matches no name and stays.
    // Resolving both sides keeps two spellings of one path from looking like two files.
    if (new_paths.contains(resolved(copy)) || !new_names.contains(copy.filename().string()) ||
        !path_guard::is_within(copy, outputs_root)) {
      continue;
    }
    // False means the file was already missing; it is then left out of the returned list and its
    // folders are not touched.
    if (fs::remove(copy)) {
      removed.push_back(copy.string());
      remove_empty_output_parents(copy, outputs_root);
    }
  }
  return removed;
}

// The result of a clip the gates held back.
Json held_back(const fs::path& final_record, std::string_view status, std::string_view reason,
               const fs::path* qc_report = nullptr) {
  // The qc entry is added only when a report exists and didn't pass; a missing report is told by
  // the reason alone.
  Json result = {{"metadata", final_record.string()}, {"status", status}, {"reason", reason}};
  if (qc_report != nullptr) {
    result["qc"] = qc_report->string();
  }
  return result;
}

// The previous run's results and counts, which publish.json keeps while a new run goes on:
// review finds a rejected clip's copy through them. Nothing when the file is unusable.
void carry_previous_results(const fs::path& manifest_path, Json& manifest) {
  // Counts are carried only together with a results array, so they never describe results that
  // aren't there. A count that isn't an integer is passed over and the zero set by publish_session
  // remains.
  const Json previous = utils::read_optional_json_object(manifest_path);
  const Json& results = member_or_null(previous, "results");
  if (!results.is_array()) {
    return;
  }
  for (const char* count : {"published_videos", "skipped_videos"}) {
    const Json& value = member_or_null(previous, count);
    if (json_text::is_integer(value)) {
      manifest[count] = value;
    }
  }
  manifest["results"] = results;
}

// The not-published result of the first gate that holds a final back, else nullopt with
// `record` holding the final record. Raises for unreadable records.
std::optional<Json> gate_final(const fs::path& final_path, const PublishSettings& settings,
                               Json& record) {
  // The review is consulted before the final record is opened, so a rejected clip is skipped even
  // if its record can't be read. A missing review gives an empty status, which passes unless
  // acceptance is required.
  const std::optional<Json> review =
      read_record_if_exists(review_state_for_metadata(final_path), kReviewLabel);
  const std::string review_status =
      review ? json_text::as_text(member_or_null(*review, "status")) : std::string();
  // Rejection holds a clip back whatever the settings say; the acceptance setting only decides
  // about clips that are neither rejected nor accepted.
  if (review_status == "rejected") {
    return held_back(final_path, "skipped", "人工审核已淘汰");
  }
  if (settings.publish_only_after_acceptance && review_status != "accepted") {
    return held_back(final_path, "waiting_review", "成片等待人工验收，验收后才会发布");
  }
  // From here on `record` is filled even if a later gate holds the clip back, so the caller may
  // use it only after nullopt.
  record = read_record(final_path, kFinalLabel);
  if (settings.require_quality_report) {
    const fs::path qc_path = qc_report_for_metadata(final_path);
    const std::optional<Json> report = read_record_if_exists(qc_path, kQcLabel);
    if (!report) {
      return held_back(final_path, "skipped", "缺少成片质检报告");
    }
    // Only the exact status "passed" opens this gate; a report without a status is treated like a
    // failed one.
    if (member_or_null(*report, "status") != "passed") {
      return held_back(final_path, "skipped", "成片质检未通过", &qc_path);
    }
  }
  // place_final reads output_video as a string without testing it again, so this check is its
  // precondition.
  if (member_or_null(record, "status") != "completed" ||
      !member_or_null(record, "output_video").is_string()) {
    return held_back(final_path, "skipped", "成片未完成");
  }
  // A record without subtitle_count reads as 0 and is held back under this setting.
  if (settings.only_with_subtitles && json_text::number_or(record, "subtitle_count", 0.0) <= 0.0) {
    return held_back(final_path, "skipped", "没有烧录字幕");
  }
  return std::nullopt;
}

// Picks the category folder from the most specific name available: the label stored in the final
// record, then the configured approval label for its product key, then the catalog entry, then the
// record's product_name, and last the configured unknown category. Each name passes through
// safe_filename because it becomes one path component.
std::string category_of(const Json& final_record, const Json& products,
                        const std::string& unknown_category) {
  std::string key = trimmed_text(member_or_null(final_record, "product_key"));
  if (key.empty()) {
    key = "unknown";
  }
  const Json& label = member_or_null(final_record, "product_label");
  const Json& label_entry = member_or_null(member_or_null(products, "approval_labels"), key);
  const Json& catalog_entry = member_or_null(member_or_null(products, "catalog"), key);
  // A source that isn't an object, or whose display_name is blank, is passed over. With no label
  // on the record, a blank approval label name and a catalog name "Tea", the category is "Tea".
  for (const Json* source : {&label, &label_entry, &catalog_entry}) {
    if (source->is_object()) {
      const std::string name = trimmed_text(member_or_null(*source, "display_name"));
      if (!name.empty()) {
        return utils::safe_filename(name);
      }
    }
  }
  // Placeholder names that stand for no product; they go to the unknown category instead of
  // getting folders of their own. The comparison is exact after trimming.
  static const std::set<std::string, std::less<>> kUnknownNames = {"other", "unknown", "其他",
                                                                   "未知", "未知产品"};
  const std::string product_name = trimmed_text(member_or_null(final_record, "product_name"));
  if (!product_name.empty() && !kUnknownNames.contains(product_name)) {
    return utils::safe_filename(product_name);
  }
  return utils::safe_filename(unknown_category);
}

// Whether `copy` is a plain file copied from `source` as it stands: copies keep the source's
// size and modification time, and a new render of the source gets a new time. Republishing a
// session then copies only the clips that changed, not every clip accepted before.
bool is_copy_of(const fs::path& copy, const fs::path& source) {
  // The link itself is examined, so a symbolic link at the destination is not taken for a copy.
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(copy, error))) {
    return false;
  }
  const std::optional<platform::FileFacts> copied = platform::file_facts(copy);
  const std::optional<platform::FileFacts> original = platform::file_facts(source);
  // If the facts of either file can't be had the answer is false, which makes publish_file replace
  // the destination instead of trusting it.
  return copied && original && copied->size == original->size &&
         copied->modified_nanoseconds == original->modified_nanoseconds;
}

// Places a final that passed the gates and returns its published result.
Json place_final(const fs::path& final_path, const Json& record, const SessionPlace& place,
                 const PublishSettings& settings, const Json& products, ExistingCopy existing) {
  // Expects a record that gate_final let through. A relative output_video is resolved against the
  // process's current directory. The file's existence is checked here because the gates look only
  // at records.
  const fs::path source = fs::absolute(record["output_video"].get<std::string>());
  if (!fs::is_regular_file(source)) {
    throw PublisherError("最终成片不存在：" + source.string());
  }
  const std::string category = category_of(record, products, settings.unknown_category);
  // The segment is the folder two levels above the final record. Its name goes in front of the
  // file name because the clips of a session share one folder: a.mp4 of segment_001 and of
  // segment_002 become segment_001_a.mp4 and segment_002_a.mp4 and don't collide.
  const std::string segment =
      utils::safe_filename(final_path.parent_path().parent_path().filename().string());
  const fs::path destination = place.outputs_root / category / place.date / place.session_folder /
                               (segment + "_" + source.filename().string());
  // Parts of the path come from records and synced product names; none of them may lead a
  // copy out of the outputs tree, also not through a linked folder inside it.
  if (!path_guard::is_within(destination, place.outputs_root)) {
    throw PublisherError("分类成品路径不在输出目录内：" + destination.string());
  }
  const StorageMode mode = publish_file(
      source, destination,
      settings.prefer_hard_links ? Placement::prefer_hard_link : Placement::copy, existing);
  const Json& subtitle_count = member_or_null(record, "subtitle_count");
  return {{"source", source.string()},
          {"status", "published"},
          {"category", category},
          {"subtitle_count", subtitle_count.is_number() ? subtitle_count : Json(0)},
          {"product_label", member_or_null(record, "product_label")},
          {"storage_mode", storage_mode_text(mode)},
          {"video", destination.string()}};
}

}  // namespace

// Cloud mode overrides the configuration in three places: product confirmation and acceptance are
// always required, and hard links are never preferred. The other settings follow the configuration
// in either mode.
PublishSettings PublishSettings::from_config(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "publishing");
  const bool cloud = account_session::cloud_mode_enabled(config);
  PublishSettings settings;
  settings.require_manual_product_confirmation =
      cloud || setting_flag(section, "require_manual_product_confirmation",
                            settings.require_manual_product_confirmation);
  settings.publish_only_after_acceptance =
      cloud || setting_flag(section, "publish_only_after_acceptance",
                            settings.publish_only_after_acceptance);
  settings.only_with_subtitles =
      setting_flag(section, "only_with_subtitles", settings.only_with_subtitles);
  settings.prefer_hard_links =
      !cloud && setting_flag(section, "prefer_hard_links", settings.prefer_hard_links);
  if (const Json* unknown = json_text::member(section, "unknown_category")) {
    settings.unknown_category = json_text::as_text(*unknown);
  }
  // This switch is read from the quality_control section, unlike the others, which come from
  // publishing.
  settings.require_quality_report =
      setting_flag(json_text::object_or_empty(config, "quality_control"), "require_for_publishing",
                   settings.require_quality_report);
  return settings;
}

bool publish_waits_for_acceptance(const Json& config) {
  return PublishSettings::from_config(config).publish_only_after_acceptance;
}

// The switch has no default branch so that compilers can warn when a new mode is added without a
// text; the return after it covers values outside the enumeration.
std::string_view storage_mode_text(StorageMode mode) {
  switch (mode) {
    case StorageMode::hardlink:
      return "hardlink";
    case StorageMode::copy:
      return "copy";
    case StorageMode::existing:
      return "existing";
  }
  return "copy";
}

fs::path qc_report_for_metadata(const fs::path& final_record) {
  return final_record.parent_path() / (final_record.stem().string() + std::string(kQcReportSuffix));
}

// Gathers the final records of all segments in path order. Publishing and the product sync both
// walk this list, so they work on the same set of clips.
std::vector<fs::path> final_metadata_files(const fs::path& session_dir) {
  std::vector<fs::path> records;
  for (const fs::path& segment : segment_folders(session_layout::clips_folder(session_dir))) {
    const auto finals = files_in(
        session_layout::final_folder(segment),
        [](const std::string& name) { return session_layout::is_final_record_name(name); });
    records.insert(records.end(), finals.begin(), finals.end());
  }
  return sorted(std::move(records));
}

// Looks through every category and every date folder, not just the current ones, so a copy is
// still found after its clip's category or the session's date has changed. Only the session folder
// name has to match.
std::vector<fs::path> published_session_paths(const fs::path& session_dir, const Json& config) {
  const fs::path session = resolved(session_dir);
  const SessionPlace place = session_place(session, config);
  std::vector<fs::path> copies;
  std::error_code error;
  for (fs::directory_iterator category(place.outputs_root, error), end; !error && category != end;
       category.increment(error)) {
    // Kept apart from the outer error: a plain file among the categories fails only its own inner
    // walk, and the search goes on with the next category.
    std::error_code inner;
    for (fs::directory_iterator date(category->path(), inner); !inner && date != end;
         date.increment(inner)) {
      const auto files = files_in(date->path() / place.session_folder,
                                  [](const std::string& name) { return name.ends_with(".mp4"); });
      copies.insert(copies.end(), files.begin(), files.end());
    }
  }
  return sorted(std::move(copies));
}

// Climbs from the deleted file's folder towards the outputs root and removes each level that is
// empty, for example session folder, then date, then category. The root itself is never removed.
void remove_empty_output_parents(const fs::path& deleted_file, const fs::path& outputs_root) {
  const fs::path root = resolved(outputs_root);
  fs::path folder = resolved(deleted_file.parent_path());
  while (folder != root && path_guard::is_within(folder, root)) {
    std::error_code error;
    // Removing a folder that still has content fails, and that failure is what ends the climb; no
    // separate emptiness test is needed.
    if (!fs::remove(folder, error) || error) {
      return;
    }
    folder = folder.parent_path();
  }
}

// Accepts both forms of a label, an object with a text member or a bare value, so that records in
// either form can be compared by their text.
std::string product_label_text(const Json& label) {
  if (label.is_object()) {
    return trimmed_text(member_or_null(label, "text"));
  }
  return trimmed_text(label);
}

// Uses the same lookup as place_final, so the answer matches the folder publishing would choose
// under the same record and configuration.
std::string product_category(const Json& final_record, const Json& config) {
  return category_of(final_record, json_text::object_or_empty(config, "products"),
                     PublishSettings::from_config(config).unknown_category);
}

// Puts `source` at `destination` and tells how. The checks run from cheapest to most costly:
// already the same file, an existing copy that may stay, a hard link, and finally a full copy.
StorageMode publish_file(const fs::path& source, const fs::path& destination, Placement placement,
                         ExistingCopy existing) {
  try {
    fs::create_directories(destination.parent_path());
  } catch (const fs::filesystem_error&) {
    // The seller's folder, which a file or a read-only place may stand in for: said as the
    // folder's fault, not in the system's words.
    throw PublisherError(
        "成品文件夹无法使用（该位置不是文件夹或无法写入），成片未能发布；录制不受影响");
  }
  std::error_code error;
  // Testing the link itself makes a dangling link count as occupying the destination, so it is
  // cleared away before placing.
  if (fs::exists(fs::symlink_status(destination, error))) {
    std::error_code identity_error;
    // When both names already lead to one file there is nothing to place. This has to come before
    // the removal below, which would otherwise drop a good link only to create it again.
    if (fs::equivalent(source, destination, identity_error) && !identity_error) {
      return StorageMode::hardlink;
    }
    // With keep, whatever stands at the destination stays, even if its content differs; with
    // replace, it stays only if size and modification time match the source.
    if (existing == ExistingCopy::keep || is_copy_of(destination, source)) {
      return StorageMode::existing;
    }
    // A hard link can't be created over an existing name, so the old file has to go first.
    fs::remove(destination);
  }
  // Any outcome other than linked falls through to the copy, for instance when the outputs are on
  // another volume, where hard links are impossible.
  if (placement == Placement::prefer_hard_link &&
      platform::try_hard_link(source, destination) == platform::HardLinkResult::linked) {
    return StorageMode::hardlink;
  }
  platform::copy_file_atomic(source, destination);
  return StorageMode::copy;
}

// Publishes a session's clips and returns the manifest it has written. The manifest is saved in
// stages, so a reader can follow a run that is still going on; an exception from a gate or a
// placement ends the run and leaves the "processing" version on disk.
Json publish_session(const fs::path& session_dir, const Json& config, const logging::Logger& logger,
                     ExistingCopy existing) {
  const fs::path session = resolved(session_dir);
  if (!fs::is_directory(session)) {
    throw PublisherError("会话目录不存在：" + session.string());
  }
  const SessionPlace place = session_place(session, config);
  const PublishSettings settings = PublishSettings::from_config(config);
  const Json& products = json_text::object_or_empty(config, "products");
  // Must be listed before the first clip is placed, since afterwards old and new copies could no
  // longer be told apart.
  const std::vector<fs::path> previous_copies = published_session_paths(session, config);
  const std::vector<fs::path> finals = final_metadata_files(session);

  const fs::path manifest_path = session / kPublishManifestFileName;
  Json manifest = step_manifest::start_session(session, "processing");
  manifest["total_videos"] = finals.size();
  manifest["published_videos"] = 0;
  manifest["skipped_videos"] = 0;
  manifest["results"] = Json::array();
  carry_previous_results(manifest_path, manifest);
  // Saved before any clip is handled: total_videos is already the new number, while results and
  // counts may still be those of the previous run.
  utils::write_json(manifest_path, manifest);

  const std::optional<Json> product = read_record_if_exists(
      product_classifier::session_product_path(session), kSessionProductLabel);
  // Without a manually locked product no clip gets as far as the gates. The carried results and
  // counts are cleared again, so the waiting manifest claims no published clips; copies from
  // earlier runs stay in the outputs tree.
  if (settings.require_manual_product_confirmation &&
      !(product && product_classifier::is_manual_lock(*product))) {
    manifest["published_videos"] = 0;
    manifest["skipped_videos"] = 0;
    manifest["results"] = Json::array();
    step_manifest::complete(manifest, "waiting_product_confirmation");
    manifest["reason"] = kWaitingReason;
    utils::write_json(manifest_path, manifest);
    log_info(logger, "等待人工确认整场产品，暂不发布：" + session.filename().string());
    return manifest;
  }

  Json results = Json::array();
  int published = 0;
  int skipped = 0;
  for (const fs::path& final_path : finals) {
    Json record;
    // Each final adds exactly one result and raises exactly one counter, so published plus skipped
    // equals total_videos.
    if (std::optional<Json> result = gate_final(final_path, settings, record)) {
      ++skipped;
      results.push_back(std::move(*result));
      continue;
    }
    results.push_back(place_final(final_path, record, place, settings, products, existing));
    ++published;
  }

  manifest["published_videos"] = published;
  manifest["skipped_videos"] = skipped;
  manifest["results"] = results;
  step_manifest::complete(manifest);
  // The completed manifest is on disk before old copies are deleted, so an interruption during the
  // cleanup leaves it pointing at the new copies. The second write only adds the list of removed
  // paths.
  utils::write_json(manifest_path, manifest);

  manifest["removed_stale_links"] =
      remove_stale_copies(previous_copies, manifest["results"], place.outputs_root);
  utils::write_json(manifest_path, manifest);
  // Announced after the last write, so whoever reacts to it reads the finished manifest.
  tree_changes::announce_session_change(session);

  log_info(logger, "成品分类完成：发布" + std::to_string(published) + "条，跳过" +
                       std::to_string(skipped) + "条");
  log_info(logger, "分类成品目录：" + place.outputs_root.string());
  return manifest;
}

// Returns the label a product may carry, or null. Three things must hold: the product is flagged
// approval_safe, its key has an enabled entry under approval_labels, and that entry has a text
// that isn't blank.
Json approval_label_for_product(const Json& product, const Json& config) {
  if (!product_classifier::flag_set(member_or_null(product, "approval_safe"))) {
    return nullptr;
  }
  const std::string key = trimmed_text(member_or_null(product, "key"));
  const Json& labels =
      member_or_null(json_text::object_or_empty(config, "products"), "approval_labels");
  const Json& entry = member_or_null(labels, key);
  if (!entry.is_object() || !product_classifier::flag_set(member_or_null(entry, "enabled"))) {
    return nullptr;
  }
  const std::string label_text = trimmed_text(member_or_null(entry, "text"));
  if (label_text.empty()) {
    return nullptr;
  }
  // The shown name falls back from the label entry to the product's own name and then to its key.
  std::string display_name = trimmed_text(member_or_null(entry, "display_name"));
  if (display_name.empty()) {
    display_name = trimmed_text(member_or_null(product, "name"));
  }
  if (display_name.empty()) {
    display_name = key;
  }
  return {{"product_key", key},
          {"display_name", display_name},
          {"text", label_text},
          {"verification_status", member_or_null(entry, "verification_status")}};
}

Json ProductSyncResult::to_json() const {
  Json paths = Json::array();
  for (const fs::path& path : requires_rerender) {
    paths.push_back(path.string());
  }
  return {{"updated_analysis", updated_analysis},
          {"updated_clips", updated_clips},
          {"updated_final", updated_final},
          {"updated_qc", updated_qc},
          {"invalidated_reviews", invalidated_reviews},
          {"requires_rerender", paths}};
}

// Writes the product into the analysis, clip and final records, and where needed into review
// states and quality reports. With rerender, finals whose label text would change are only
// reported in requires_rerender; with preserve, they are updated and marked stale instead.
ProductSyncResult synchronize_session_product_metadata(const fs::path& session_dir,
                                                       const Json& product, const Json& config,
                                                       FinalVideo final_video) {
  const fs::path session = resolved(session_dir);
  const Json desired_label = approval_label_for_product(product, config);
  const std::string desired_text = product_label_text(desired_label);
  const std::string key = json_text::as_text(member_or_null(product, "key"));
  const std::string name = json_text::as_text(member_or_null(product, "name"));
  const Json& source = member_or_null(product, "source");
  const Json& confidence = member_or_null(product, "confidence");
  const Json& approval_safe = member_or_null(product, "approval_safe");
  // Records how the product was settled. A product without a numeric confidence counts as 1.0, and
  // one without approval_safe is recorded as safe.
  const Json resolution = {
      {"mode", "session_lock"},
      {"source", source.is_null() ? std::string(kManualOverride) : json_text::as_text(source)},
      {"confidence", confidence.is_number() ? confidence : Json(1.0)},
      {"approval_safe", approval_safe.is_null() || product_classifier::flag_set(approval_safe)}};
  const auto merge_common = [&](Json& record) {
    record["product_key"] = key;
    record["product_name"] = name;
    record["product_resolution"] = resolution;
  };

  ProductSyncResult result;
  // Paths are collected completely before the first record is written, so no folder is modified
  // while it is being walked.
  std::vector<fs::path> analyses;
  std::vector<fs::path> clips;
  for (const fs::path& segment : segment_folders(session_layout::processed_folder(session))) {
    const auto found = files_in(
        segment, [](const std::string& file) { return file == session_layout::kAnalysisFileName; });
    analyses.insert(analyses.end(), found.begin(), found.end());
  }
  // Exactly three digits and nothing after the extension: clip_007.json matches, while
  // clip_1000.json and clip_007.review.json don't.
  static const std::regex kClipRecordName(R"(clip_[0-9]{3}\.json)");
  for (const fs::path& segment : segment_folders(session_layout::clips_folder(session))) {
    const auto found = files_in(
        segment, [](const std::string& file) { return std::regex_match(file, kClipRecordName); });
    clips.insert(clips.end(), found.begin(), found.end());
  }
  // Analysis and clip records are updated in both modes, even if some finals go on to wait for a
  // new render.
  for (const fs::path& path : sorted(std::move(analyses))) {
    Json record = read_record(path, kAnalysisLabel);
    merge_common(record);
    utils::write_json(path, record);
    ++result.updated_analysis;
  }
  for (const fs::path& path : sorted(std::move(clips))) {
    Json record = read_record(path, kClipLabel);
    merge_common(record);
    utils::write_json(path, record);
    ++result.updated_clips;
  }

  for (const fs::path& path : final_metadata_files(session)) {
    Json record = read_record(path, kFinalLabel);
    // Both comparisons need the old values and therefore have to run before merge_common
    // overwrites them. Trimming both sides keeps stray spaces from counting as a change.
    const bool product_changed =
        trimmed_text(member_or_null(record, "product_key")) != text::trim(key) ||
        trimmed_text(member_or_null(record, "product_name")) != text::trim(name);
    const bool label_changed =
        product_label_text(member_or_null(record, "product_label")) != desired_text;
    // The record is left as it was, so a later sync still sees the differing label and reports the
    // clip again until it has been dealt with.
    if (final_video == FinalVideo::rerender && label_changed) {
      result.requires_rerender.push_back(path);
      continue;
    }
    merge_common(record);
    record["product_label"] = desired_label;
    // With preserve, a new label text or just a new product key or name marks the preview stale.
    // With rerender, a record that gets this far has an unchanged label, so its marks are erased
    // even if the product differs.
    if (label_changed || (final_video == FinalVideo::preserve && product_changed)) {
      record["preview_stale"] = true;
      record["preview_stale_reason"] = kStaleReason;
    } else {
      record.erase("preview_stale");
      record.erase("preview_stale_reason");
    }
    utils::write_json(path, record);
    ++result.updated_final;

    bool review_reset = false;
    // An earlier verdict was given for another product, so it is taken back. A review that is
    // blank or already pending has no verdict to take back and stays untouched.
    if (final_video == FinalVideo::preserve && product_changed) {
      const fs::path review_path = review_state_for_metadata(path);
      if (std::optional<Json> review = read_record_if_exists(review_path, kReviewLabel)) {
        std::string status = text::to_lower(trimmed_text(member_or_null(*review, "status")));
        if (!status.empty() && status != "pending") {
          const std::string now = time_text::local_iso_now();
          (*review)["status"] = "pending";
          (*review)["error"] = "产品确认发生变化，请重新验收后生成正式成片";
          (*review)["stale_reason"] = kStaleReason;
          (*review)["stale_at"] = now;
          (*review)["published_video"] = nullptr;
          (*review)["published_videos"] = 0;
          (*review)["updated_at"] = now;
          utils::write_json(review_path, *review);
          ++result.invalidated_reviews;
          review_reset = true;
        }
      }
    }
    // The report is brought up to date only when the label text stayed the same and no review was
    // reset; otherwise it keeps its earlier content.
    if (!label_changed && !review_reset) {
      const fs::path qc_path = qc_report_for_metadata(path);
      if (std::optional<Json> report = read_record_if_exists(qc_path, kQcLabel)) {
        // A product without a label is stored as null, not as an empty string.
        const Json label_value = desired_text.empty() ? Json(nullptr) : Json(desired_text);
        (*report)["product_key"] = key;
        (*report)["expected_product_label"] = label_value;
        (*report)["actual_product_label"] = label_value;
        utils::write_json(qc_path, *report);
        ++result.updated_qc;
      }
    }
  }
  return result;
}

// Confirms a product without asking for new renders: preserve never fills requires_rerender, and
// affected finals carry the stale mark instead. The change is announced only once the records are
// written.
ProductSyncResult confirm_session_product_metadata(const fs::path& session_dir, const Json& product,
                                                   const Json& config) {
  const ProductSyncResult result =
      synchronize_session_product_metadata(session_dir, product, config, FinalVideo::preserve);
  tree_changes::announce_session_change(resolved(session_dir));
  return result;
}

// Moves a session to another product: lock, record sync, publishing, cleanup, report. A single
// final that needs a new render postpones publishing for the whole session, and the report then
// says waiting_rerender.
Json reclassify_session_outputs(const fs::path& session_dir, const Json& product,
                                const Json& config, const logging::Logger& logger) {
  const fs::path session = resolved(session_dir);
  if (!fs::is_directory(session)) {
    throw PublisherError("会话目录不存在：" + session.string());
  }
  const std::vector<fs::path> previous_copies = published_session_paths(session, config);
  // The lock has to be written before publish_session runs, because its confirmation gate reads
  // the session's product file and not the `product` passed in here.
  if (product_classifier::is_manual_lock(product)) {
    product_classifier::write_product_lock(session, product);
  }
  const ProductSyncResult sync = synchronize_session_product_metadata(session, product, config);

  int published = 0;
  Json results = Json::array();
  std::vector<std::string> removed;
  if (sync.requires_rerender.empty()) {
    const Json manifest = publish_session(session, config, logger, ExistingCopy::replace);
    published = manifest.value("published_videos", 0);
    results = manifest["results"];
    // The list is missing when publish_session stopped to wait for product confirmation, so it
    // can't be read unconditionally.
    if (const Json* links = json_text::member(manifest, "removed_stale_links")) {
      removed = links->get<std::vector<std::string>>();
    }
  }
  const fs::path outputs_root = utils::get_project_paths(config).outputs;
  // Covers the copies listed before the sync. Those publish_session already deleted are no longer
  // there to remove, so no path is reported twice; when publishing was postponed, `results` is
  // empty and the old copies stay.
  for (std::string& path : remove_stale_copies(previous_copies, results, outputs_root)) {
    removed.push_back(std::move(path));
  }

  const Stamp completed = now_stamp();
  const std::string name = json_text::as_text(member_or_null(product, "name"));
  const Json report = {
      {"schema_version", 1},
      {"status", sync.requires_rerender.empty() ? "completed" : "waiting_rerender"},
      {"session", session.string()},
      {"product_key", json_text::as_text(member_or_null(product, "key"))},
      {"product_name", name},
      {"metadata", sync.to_json()},
      {"published_videos", published},
      {"removed_stale_links", removed},
      {"completed_at", completed.local},
      {"completed_at_utc", completed.utc}};
  utils::write_json(session / kProductMigrationFileName, report);
  log_info(logger, "整场产品归类已同步：" + name + " | 成片" + std::to_string(published) +
                       "条 | 清理旧分类" + std::to_string(removed.size()) + "条");
  return report;
}

}  // namespace vosketra::publisher
