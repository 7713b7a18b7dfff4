// Publishing: places a session's eligible final clips into the outputs tree
// (<outputs>/<category>/<date>/<session folder>/), by hard link or copy, recorded in the
// session's publish.json; carries a product confirmation into every record of the session
// and re-files published clips after a product change. Holds no lock and no state; records
// are replaced atomically, so concurrent runs on one session leave the last run's manifest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::publisher {

// Publishing failures, with the product's Chinese message; the local API answers them with
// HTTP 400.
VOSKETRA_DECLARE_ERROR(PublisherError, ::vosketra::Error);

inline constexpr std::string_view kPublishManifestFileName = "publish.json";
inline constexpr std::string_view kProductMigrationFileName = "product_migration.json";

// How publish_file placed a clip.
enum class StorageMode { hardlink, copy, existing };

// "hardlink", "copy" or "existing", as publish.json writes it.
std::string_view storage_mode_text(StorageMode mode);

// The publishing section as publishing obeys it, its defaults written once. A switch that is
// present counts by its truth value (0, "" and empty lists are off). Cloud mode always asks for
// the manual product confirmation and the seller's acceptance, and always copies.
struct PublishSettings {
  bool require_manual_product_confirmation = true;
  bool publish_only_after_acceptance = false;
  bool only_with_subtitles = true;
  bool prefer_hard_links = true;
  // The category folder of a product without a name; a null setting reads as "".
  std::string unknown_category = "其他产品";
  // quality_control.require_for_publishing: a final needs its passed quality report.
  bool require_quality_report = true;

  // config.publishing with commercial mode and quality_control.require_for_publishing.
  static PublishSettings from_config(const Json& config);
};

// True when publishing waits for the seller's acceptance: always in cloud mode, else when
// publishing.publish_only_after_acceptance is true.
bool publish_waits_for_acceptance(const Json& config);

// What happens to a copy already at its place in the outputs tree.
enum class ExistingCopy { keep, replace };

// How a clip is placed when nothing is there yet.
enum class Placement { prefer_hard_link, copy };

// Publishes the session's eligible finals and returns the manifest as written to
// publish.json. Nothing is published (status `waiting_product_confirmation`) while a manual
// product confirmation is required and missing. While the run goes on, publish.json is
// `processing` but keeps the previous run's results and counts, so a run that stops early
// never loses the index of the copies already published. Every destination is checked to lie
// inside the outputs root before it is written; `existing` says whether copies already there
// are replaced.
// Throws PublisherError ("会话目录不存在：", "最终成片不存在：", unreadable records); a failed
// link or copy reaches the caller as PlatformError, and no partial copy is left behind.
Json publish_session(const std::filesystem::path& session_dir, const Json& config,
                     const logging::Logger& logger, ExistingCopy existing = ExistingCopy::keep);

// Places `source` at `destination` (its folders created): nothing when `destination` is
// already that very file (hardlink); nothing when it exists and is to be kept, or is a plain
// file with the source's size and modification time, as a copy of this very source is
// (existing); otherwise a hard link when preferred and the file system allows it, else a whole
// copy renamed into place. Throws PublisherError naming the outputs folder when the folders
// cannot be made there (a file or a read-only place in its stead), else PlatformError or
// std::filesystem::filesystem_error.
StorageMode publish_file(const std::filesystem::path& source,
                         const std::filesystem::path& destination, Placement placement,
                         ExistingCopy existing);

// The category folder name of a final record (label display name, label entry, catalogue
// entry, product name, else `publishing.unknown_category`), made safe as one folder name.
std::string product_category(const Json& final_record, const Json& config);

// The final records clips/segment_*/final/clip_*_final.json of the session (files only),
// sorted by path.
std::vector<std::filesystem::path> final_metadata_files(const std::filesystem::path& session_dir);

// The existing *.mp4 files directly inside <outputs>/<any category>/<any date>/<session
// folder>/ of the session, sorted. Throws PublisherError for an unreadable session.json.
std::vector<std::filesystem::path> published_session_paths(const std::filesystem::path& session_dir,
                                                           const Json& config);

// Removes the folders above a deleted file while they are empty, nearest first, stopping at
// `outputs_root`, outside it, or at the first folder that cannot be removed. Never throws.
void remove_empty_output_parents(const std::filesystem::path& deleted_file,
                                 const std::filesystem::path& outputs_root);

// The approval label of a locked product ({product_key, display_name, text,
// verification_status}), or null when the product is not approval-safe or its label entry is
// not enabled or has no text.
Json approval_label_for_product(const Json& product, const Json& config);

// The trimmed `text` of a label object, else the value as trimmed text ("" for null).
std::string product_label_text(const Json& label);

// How a quality report is named after its final record's stem.
inline constexpr std::string_view kQcReportSuffix = ".qc.json";
// <stem>.qc.json beside a final record.
std::filesystem::path qc_report_for_metadata(const std::filesystem::path& final_record);

// What a product sync changed (returned, not written).
struct ProductSyncResult {
  int updated_analysis = 0;
  int updated_clips = 0;
  int updated_final = 0;
  int updated_qc = 0;
  int invalidated_reviews = 0;
  // Final records whose burned label no longer matches the product's label.
  std::vector<std::filesystem::path> requires_rerender;

  // {updated_analysis, updated_clips, updated_final, updated_qc, invalidated_reviews,
  // requires_rerender}.
  Json to_json() const;
};

// Writes the locked `product` (`key`, `name`, `source`, `confidence`, `approval_safe`) into
// every analysis, clip and final record of the session and their quality reports. With
// `rerender`, a final whose label would change is left alone and listed for a new render; with
// `preserve`, such a final is marked stale and a decided review state of a changed product
// returns to `pending`. Touches no video. Throws PublisherError for an unreadable
// record; records already rewritten stay rewritten.
enum class FinalVideo { rerender, preserve };
ProductSyncResult synchronize_session_product_metadata(
    const std::filesystem::path& session_dir, const Json& product, const Json& config,
    FinalVideo final_video = FinalVideo::rerender);

// The product confirmation's sync: synchronize_session_product_metadata with
// FinalVideo::preserve. Renders, publishes and queues nothing.
ProductSyncResult confirm_session_product_metadata(const std::filesystem::path& session_dir,
                                                   const Json& product, const Json& config);

// Re-files a session's published clips after a product change: stores a manual product as
// the session's lock, syncs the records, publishes again with force unless finals need a new
// render, removes the copies left in the old category, and writes and returns
// product_migration.json. Throws as publish_session and the sync.
Json reclassify_session_outputs(const std::filesystem::path& session_dir, const Json& product,
                                const Json& config, const logging::Logger& logger);

}  // namespace vosketra::publisher
