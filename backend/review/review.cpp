/*
 * Turns the final records of recorded sessions into the JSON items of a review listing, and a
 * single record into its full details with editable subtitle text and acceptance readiness. Two
 * paths run through it. The details path validates every path it takes from a record and throws
 * ReviewError at the first broken one, while the listing path drops a broken record and goes on. A
 * ListingPass carries what a listing shares between records: resolved paths, names seen in folders
 * and the records found processing. Folder listings save lookups only if noted before the items
 * are built, and session_done then forgets what belonged to that session.
 */
#include "review/review.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/account_session.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "review/clip_names.hpp"
#include "review/publisher.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidSessionProductMessage =
    "整场商品信息无效，请重新人工确认商品后再验收";
constexpr std::string_view kProductNotConfirmedMessage =
    "请先在审核中心人工确认整场商品，再验收成片";
// The `source` value in a session's product file that counts as a manual confirmation.
constexpr std::string_view kManualOverride = "manual_override";
// The number of add() calls in review_item, used to reserve the object once. Keep it in step when
// a member is added; a wrong value costs memory or a reallocation, not correctness.
constexpr std::size_t kReviewItemMembers = 22;

// Returns a reference into `object`, or to one shared null when the key is absent, so a missing
// key and a stored null read alike. The object must outlive the reference.
const Json& value_of(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = json_text::member(object, key);
  return found == nullptr ? kNull : *found;
}

// The file clock may have its own epoch and finer ticks, so the time is converted to system time
// first and then cast to the system clock's precision.
std::string file_time_text(fs::file_time_type written) {
  return time_text::local_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written)));
}

// The visible video: the published copy (resolved) when it exists as a file inside the
// resolved outputs root (a manifest is a file like any other and may name anything), else the
// internal video.
fs::path visible_video(const std::optional<fs::path>& published, const fs::path& internal_video,
                       const fs::path& resolved_outputs) {
  // The containment test needs both paths resolved beforehand. A failed file check below reads as
  // "not a file", so it falls back to the internal video.
  if (published && platform::lies_below(*published, resolved_outputs)) {
    std::error_code error;
    if (fs::is_regular_file(*published, error)) {
      return *published;
    }
  }
  return internal_video;
}

// One final record with everything the listing reads for it, all checked. The session and the
// video stay text, as the listing's resolutions give them: a season's listing holds thousands.
struct CheckedClip {
  // The final record resolved: the record as listed itself unless a link led elsewhere (a
  // season's listing spares the copy).
  const fs::path& final_record() const {
    return resolved_record ? *resolved_record : *listed_record;
  }

  // Borrowed from the caller's record list, never owned. It must be set before final_record() is
  // used without a resolved record, and must outlive the clip.
  const fs::path* listed_record = nullptr;
  std::optional<fs::path> resolved_record;
  Json final;
  fs::path clip_path;
  Json clip;
  std::string session;
  std::string internal_video;
};

Json stored_or_null(const Json& object, std::string_view key) { return value_of(object, key); }

// Acceptance readiness of a session's clips: {ready, reason, product_manual_confirmed}.
Json session_readiness(const fs::path& session, bool cloud_mode) {
  // A missing product file only means "not confirmed": outside cloud mode the session is still
  // ready. A file that is there but unreadable or not an object blocks acceptance in both modes.
  const fs::path product_path = product_classifier::session_product_path(session);
  bool manual = false;
  if (platform::entry_exists(product_path)) {
    Json product;
    try {
      product = json_text::read_file(product_path);
    } catch (const std::exception&) {
      // Null is not an object, so a file that cannot be read takes the same exit as one with the
      // wrong content.
      product = nullptr;
    }
    if (!product.is_object()) {
      return Json{{"ready", false},
                  {"reason", std::string(kInvalidSessionProductMessage)},
                  {"product_manual_confirmed", false}};
    }
    manual = value_of(product, "source") == kManualOverride;
  }
  // Without a product file and with cloud mode off this gives ready true and a null reason; with
  // cloud mode on it gives ready false and the message asking for confirmation.
  const bool ready = !cloud_mode || manual;
  return Json{{"ready", ready},
              {"reason", ready ? Json(nullptr) : Json(std::string(kProductNotConfirmedMessage))},
              {"product_manual_confirmed", manual}};
}

// What a listing reads once per session rather than once per clip.
struct SessionFacts {
  Json readiness;
  // The session record, for when the live started.
  Json record;
  // Resolved internal video (as text) -> its published copy (nullopt: a published result without
  // a video), the first published result of each source; empty without publish.json.
  std::map<std::string, std::optional<fs::path>, std::less<>> published;
};

SessionFacts session_facts(const fs::path& session, bool cloud_mode,
                           path_guard::ResolvedPaths& paths, const logging::Logger& logger) {
  SessionFacts facts;
  // Readiness and the session record are filled before the manifest is looked at, so the early
  // returns below still give usable facts, only with an empty `published`; the listing then shows
  // internal videos.
  facts.readiness = session_readiness(session, cloud_mode);
  facts.record = utils::read_optional_json_object(session / session_layout::kSessionFileName);
  const fs::path manifest_path = session / publisher::kPublishManifestFileName;
  if (!platform::entry_exists(manifest_path)) {
    return facts;
  }
  Json manifest;
  try {
    manifest = read_review_record(manifest_path, kPublishManifestLabel);
  } catch (const ReviewError& broken) {
    // The dashboard polls this listing: one broken manifest must not hide every clip.
    if (logger) {
      logger->warn("{}", broken.what());
    }
    return facts;
  }
  const Json& results = value_of(manifest, "results");
  // Anything but an array counts as no results. The conditional yields a temporary copy, which the
  // loop keeps alive while the references below point into it.
  for (const Json& result : results.is_array() ? results : Json::array()) {
    const Json& source = value_of(result, "source");
    if (!result.is_object() || value_of(result, "status") != "published" || !source.is_string()) {
      continue;
    }
    // Resolved through the same ResolvedPaths as the clips' internal videos, so the two can later
    // be matched as plain text.
    const auto resolved_source = paths.resolve_text(source.get<std::string>());
    // The first published result of a source wins, as in published_video_for_source, so the
    // listing and the details choose the same copy.
    if (!resolved_source || facts.published.contains(resolved_source->path)) {
      continue;
    }
    const Json& video = value_of(result, "video");
    // A result without a video is still stored, as nullopt: it takes the key, so a later result
    // for the same source cannot supply a copy.
    std::optional<fs::path> copy;
    if (video.is_string() && !video.get<std::string>().empty()) {
      copy = utils::resolve_path(video.get<std::string>());
    }
    facts.published.emplace(resolved_source->path, std::move(copy));
  }
  return facts;
}

Json review_item(const CheckedClip& clip, const Json& state, const Json& quality_report,
                 std::string_view visible, const Json& readiness,
                 const clip_names::ClipPlace& place, fs::file_time_type modified,
                 const Json& config) {
  // A missing or blank status comes out empty here and is listed as `pending` below.
  std::string status = text::trim(json_text::as_text(value_of(state, "status")));

  // A season's listing builds thousands: members are appended, not looked up.
  Json item = Json::object();
  item.get_ref<Json::object_t&>().reserve(kReviewItemMembers);
  // Appending does not look for an existing member, so each key must be added exactly once.
  const auto add = [&item](std::string_view key, Json value) {
    json_text::append_member(item, key, std::move(value));
  };
  // "/out/a/clip_01.mp4" has its last slash at 6, so the name starts at 7: "clip_01.mp4". Without
  // a slash, npos + 1 wraps to 0 and the whole text is the name.
  add("name", visible.substr(visible.rfind('/') + 1));
  add("category", json_text::text_or(clip.final, "product_name", kDefaultCategory));
  add("published_video", visible);
  add("video_available", true);  // both candidates were just found on disk
  add("final_metadata", clip.final_record().string());
  add("clip_metadata", clip.clip_path.string());
  add("session", clip.session);
  // The times are passed on exactly as stored, null when absent, whereas review_item_details turns
  // them into numbers.
  add("start", stored_or_null(clip.clip, "start"));
  add("end", stored_or_null(clip.clip, "end"));
  add("duration", stored_or_null(clip.clip, "duration"));
  add("subtitle_count",
      numbers::to_int_truncated(value_of(clip.final, "subtitle_count")).value_or(0));
  add("review_status", status.empty() ? "pending" : status);
  add("review_error", stored_or_null(state, "error"));
  add("acceptance_ready", readiness.at("ready"));
  add("acceptance_block_reason", readiness.at("reason"));
  add("product_manual_confirmed", readiness.at("product_manual_confirmed"));
  add("candidate_guidance", candidate_guidance_from(quality_report, clip.clip, config));
  add("modified_at", file_time_text(modified));
  add("clip_label", clip_names::clip_label(place));
  add("live_started_at",
      place.live_started_at ? Json(time_text::local_iso(*place.live_started_at)) : Json(nullptr));
  add("segment_number", place.segment_number ? Json(*place.segment_number) : Json(nullptr));
  add("clip_number", place.clip_number ? Json(*place.clip_number) : Json(nullptr));
  return item;
}

// A path, resolved, inside `root` and on disk, as text; nullopt otherwise.
std::optional<std::string> listed_path(std::string_view value, const fs::path& root,
                                       path_guard::ResolvedPaths& paths) {
  // A blank value names nothing; it must stop here, before resolution could make it relative to
  // the working directory.
  if (text::is_blank(value)) {
    return std::nullopt;
  }
  auto resolved = paths.resolve_text(value);
  // Containment is judged on the resolved text, so a link inside the root that leads outside is
  // refused. This holds only if `root` is resolved too, as ListingPass does in its constructor.
  if (!resolved || !resolved->exists || !platform::text_lies_below(resolved->path, root.native())) {
    return std::nullopt;
  }
  return std::move(resolved->path);
}

// listed_path for a path a record names (anything but text names none).
std::optional<std::string> listed_named_path(const Json& value, const fs::path& root,
                                             path_guard::ResolvedPaths& paths) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return listed_path(std::string_view(value.get_ref<const std::string&>()), root, paths);
}

// checked_clip for the listing: the same checks through the listing's shared resolutions;
// nullopt where checked_clip would raise.
std::optional<CheckedClip> listed_clip(const fs::path& final_record, const fs::path& root,
                                       path_guard::ResolvedPaths& paths) {
  CheckedClip clip;
  auto record = listed_path(std::string_view(final_record.native()), root, paths);
  if (!record) {
    return std::nullopt;
  }
  // `final_record` outlives the clip: it is the listing's own.
  clip.listed_record = &final_record;
  // Only a record reached through a link, or spelled differently from its resolution, gets a path
  // of its own; otherwise final_record() keeps pointing at the listed one.
  if (*record != final_record.native()) {
    clip.resolved_record = fs::path(std::move(*record));
  }
  // Only ReviewError drops the record from the list. A PathEscapeError, which read_review_record
  // deliberately rethrows, is not swallowed here.
  try {
    clip.final = read_review_record(clip.final_record(), kFinalRecordLabel);
    // Both paths come from the record's own content, so each must pass the containment check
    // before the clip record is opened or the video is shown.
    auto clip_path = listed_named_path(value_of(clip.final, "source_metadata"), root, paths);
    auto video = listed_named_path(value_of(clip.final, "output_video"), root, paths);
    if (!clip_path || !video) {
      return std::nullopt;
    }
    clip.clip_path = fs::path(std::move(*clip_path));
    clip.clip = read_review_record(clip.clip_path, kClipRecordLabel);
    // Taken from the resolved record, so clips of one session share one text, which
    // listed_review_items uses as the key of its per-session facts.
    clip.session = session_for_resolved_metadata(clip.final_record()).native();
    clip.internal_video = std::move(*video);
  } catch (const ReviewError&) {
    return std::nullopt;
  }
  return clip;
}

}  // namespace

// Returns the resolved path, never the text as given, so callers go on with the location that was
// checked. Non-text, blank and outside values all raise the same message.
fs::path validated_path(const Json& value, const fs::path& root, Existence existence) {
  if (!value.is_string() || text::trim(value.get<std::string>()).empty()) {
    throw ReviewError(std::string(kOutsideProjectMessage));
  }
  // A relative value is taken from the working directory, not from `root`. The value was trimmed
  // only for the blank test; the path uses it untrimmed.
  const fs::path candidate = fs::absolute(fs::path(value.get<std::string>()));
  const std::optional<fs::path> inside =
      path_guard::resolve_within(candidate, utils::resolve_path(root));
  if (!inside) {
    throw ReviewError(std::string(kOutsideProjectMessage));
  }
  // Without Existence::required a path inside the root is returned even if nothing is there.
  if (existence == Existence::required &&
      platform::checked_entry_kind(*inside) == platform::EntryKind::missing) {
    throw ReviewError("审核文件不存在：" + inside->string());
  }
  return *inside;
}

// Wraps read and parse failures in ReviewError, prefixed with `label`, so callers need to catch
// only one type for a broken record. PathEscapeError has to be caught before std::exception, or
// listed_clip would mistake it for a broken record and skip it.
Json read_review_record(const fs::path& path, std::string_view label) {
  Json value;
  try {
    value = json_text::read_file(path);
  } catch (const platform::PathEscapeError&) {
    throw;  // a folder swapped for a link: the caller refuses the work
  } catch (const std::exception& error) {
    throw ReviewError(std::string(label) + "读取失败：" + path.string() + " | " + error.what());
  }
  if (!value.is_object()) {
    throw ReviewError(std::string(label) + "必须是JSON对象：" + path.string());
  }
  return value;
}

// Unlike session_facts, this lets a broken manifest reach the caller as ReviewError. nullopt
// covers no manifest, no matching result, and a match without a video.
std::optional<fs::path> published_video_for_source(const fs::path& session,
                                                   const fs::path& internal_video) {
  const fs::path manifest_path = session / publisher::kPublishManifestFileName;
  if (!platform::entry_exists(manifest_path)) {
    return std::nullopt;
  }
  const Json manifest = read_review_record(manifest_path, kPublishManifestLabel);
  const Json& results = value_of(manifest, "results");
  if (!results.is_array()) {
    return std::nullopt;
  }
  // Both sides are resolved before comparing, so a source written through a link or with ".."
  // still matches.
  const fs::path wanted = utils::resolve_path(internal_video);
  for (const Json& result : results) {
    const Json& source = value_of(result, "source");
    if (!result.is_object() || value_of(result, "status") != "published" || !source.is_string() ||
        utils::resolve_path(source.get<std::string>()) != wanted) {
      continue;
    }
    const Json& video = value_of(result, "video");
    if (!video.is_string() || video.get<std::string>().empty()) {
      // The first match decides: the search does not go on to a later result of the same source.
      return std::nullopt;
    }
    return utils::resolve_path(video.get<std::string>());
  }
  return std::nullopt;
}

// Works in three steps: unify line ends, split into blocks at blank lines, keep the blocks that
// look like cues. "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi" gives one block of three lines, hence
// one cue with that timing line and the text line "Hi".
std::vector<SrtCue> parse_srt_cues(std::string_view srt) {
  std::string normalized;
  normalized.reserve(srt.size());
  for (std::size_t i = 0; i < srt.size(); ++i) {
    if (srt[i] == '\r') {
      normalized.push_back('\n');
      // Skips the '\n' of a "\r\n" pair; two line breaks there would put a blank line after each
      // line and split every cue apart.
      if (i + 1 < srt.size() && srt[i + 1] == '\n') {
        ++i;
      }
    } else {
      normalized.push_back(srt[i]);
    }
  }
  normalized = text::trim(normalized);

  // Blocks end at blank (white-space only) lines; inside a block only non-blank lines count.
  std::vector<std::vector<std::string>> blocks(1);
  std::size_t start = 0;
  // The bound includes the end so that the last line, which has no '\n', is handled too. For
  // "a\nb" (size 3) start goes 0, 2, 4 and the loop stops. An empty text passes once and leaves
  // one empty block, which is skipped below.
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('\n', start);
    if (end == std::string::npos) {
      end = normalized.size();
    }
    const std::string line = text::trim(std::string_view(normalized).substr(start, end - start));
    if (line.empty()) {
      // Several blank lines in a row open just one new block.
      if (!blocks.back().empty()) {
        blocks.emplace_back();
      }
    } else {
      blocks.back().push_back(line);
    }
    start = end + 1;
  }

  std::vector<SrtCue> cues;
  for (const auto& lines : blocks) {
    // A cue needs a first line, a timing line and at least one text line. Blocks without text or
    // without an arrow on their second line are dropped silently, so every cue returned has text.
    if (lines.size() < 3 || lines[1].find("-->") == std::string::npos) {
      continue;
    }
    SrtCue cue{lines[1], {}};
    cue.text_lines.assign(lines.begin() + 2, lines.end());
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::string read_subtitle_file(const fs::path& path, std::string_view prefix) {
  // Through the confined reader, so that work confined below the recordings reads the file it
  // checked there and never one a swapped folder points to.
  const std::optional<std::string> content = json_text::read_text_file(path);
  if (!content) {
    throw ReviewError(std::string(prefix) + "无法读取文件 " + path.string());
  }
  // The text ends up in JSON, whose serialization requires valid UTF-8.
  return text::sanitize_utf8(*content);
}

// Writes one editor line per cue, in order, joining a cue's own lines with spaces: cues {"a", "b"}
// and {"c"} become "a b\nc". Line n therefore belongs to cue n, and the line count equals the cue
// count.
std::string editable_subtitle_text(std::string_view srt) {
  std::string editor;
  bool first = true;
  for (const SrtCue& cue : parse_srt_cues(srt)) {
    std::string line;
    for (const std::string& part : cue.text_lines) {
      line += (line.empty() ? "" : " ") + part;
    }
    editor += (first ? "" : "\n") + line;
    first = false;
  }
  return editor;
}

Json review_acceptance_status(const fs::path& final_record, const Json& config) {
  const fs::path root = utils::get_project_paths(config).recordings;
  // Refuses a record outside the recordings folder with ReviewError before anything of its session
  // is read.
  const fs::path record = validated_path(Json(final_record.string()), root);
  return session_readiness(session_for_metadata(record),
                           account_session::cloud_mode_enabled(config));
}

// The throwing form of review_acceptance_status: the reason becomes the exception's message, so
// every status that is not ready must carry a text reason, as session_readiness does.
Json ensure_review_acceptance_ready(const fs::path& final_record, const Json& config) {
  Json status = review_acceptance_status(final_record, config);
  if (status["ready"] != true) {
    throw ReviewError(json_text::as_text(status["reason"]));
  }
  return status;
}

namespace {

// session_review_items over the records given, each with its modification time; each record's
// path ends in its item.
std::vector<ListedReviewItem> listed_review_items(
    std::vector<std::pair<fs::path, fs::file_time_type>> records, ListingPass& pass,
    const logging::Logger& logger) {
  // Filled at the first clip of each session, so its product, session record and manifest are read
  // once however many clips follow.
  std::map<std::string, SessionFacts, std::less<>> facts_of;
  std::vector<ListedReviewItem> items;
  // Kept for as long as the session is: no room to grow into.
  items.reserve(records.size());
  for (auto& [record, modified] : records) {
    // A linked folder may lead out of the tree; what lies there is not the seller's.
    const std::optional<CheckedClip> clip = listed_clip(record, pass.root(), pass.paths());
    // A record that leads out of the tree is ignored entirely. One that is inside but has, say, a
    // missing video gives no item, yet its state is noted if it is processing.
    if (!clip) {
      // Left out of the list, yet a rerender it was left in still counts.
      if (listed_path(std::string_view(record.native()), pass.root(), pass.paths())) {
        pass.note_review_state(record, read_review_state(record));
      }
      continue;
    }
    // Most records have neither a review state nor a quality report: the listing of their
    // folder already told so.
    const Json state = pass.listed_missing_beside(record, kReviewStateSuffix)
                           ? missing_review_state()
                           : read_review_state(clip->final_record());
    pass.note_review_state(record, state);
    const Json quality_report = pass.listed_missing_beside(record, publisher::kQcReportSuffix)
                                    ? Json::object()
                                    : read_quality_report(clip->final_record());
    auto facts = facts_of.find(clip->session);
    if (facts == facts_of.end()) {
      facts = facts_of
                  .emplace(clip->session, session_facts(fs::path(clip->session), pass.cloud_mode(),
                                                        pass.paths(), logger))
                  .first;
    }
    // Matched by text, which works because the map's keys and internal_video come from the same
    // resolutions.
    const auto published = facts->second.published.find(clip->internal_video);
    const std::string visible =
        published == facts->second.published.end() || !published->second
            ? clip->internal_video
            : visible_video(published->second, fs::path(clip->internal_video), pass.outputs())
                  .native();
    const clip_names::ClipPlace place =
        clip_names::clip_place(clip->final_record(), facts->second.record);
    // std::move only casts here. The record is really moved when the element is built, after
    // review_item has returned, so clip->final_record(), which may refer to `record`, is still
    // intact while the item is made. Do not move it earlier.
    items.emplace_back(modified, std::move(record),
                       review_item(*clip, state, quality_report, visible, facts->second.readiness,
                                   place, modified, pass.config()));
  }
  return items;
}

// The records of session_tree::final_records in publisher::final_metadata_files's (path) order.
std::vector<std::pair<fs::path, fs::file_time_type>> in_path_order(
    const std::vector<session_tree::StampedFile>& finals) {
  std::vector<std::pair<fs::path, fs::file_time_type>> records;
  for (const session_tree::StampedFile& file : finals) {
    records.emplace_back(file.path, file.modified);
  }
  // Pairs compare by path first, and paths compare component by component: "a/b" comes before
  // "a-b", though plain text would order them the other way. Sorting strings instead would change
  // the order.
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace

ListingPass::ListingPass(const Json& config)
    : config_(config), cloud_mode_(account_session::cloud_mode_enabled(config)) {
  // Both roots are resolved once, because the containment checks compare them as text with
  // resolved paths.
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  root_ = utils::resolve_path(paths.recordings);
  outputs_ = utils::resolve_path(paths.outputs);
}

// Call it after the session's items are built. Listings of all folders noted so far are dropped,
// not just this session's, while the processing records collected stay until they are taken.
void ListingPass::session_done(const fs::path& session) {
  paths_.forget_below(session);
  listed_.clear();
}

void ListingPass::note_listing(const fs::path& folder, const platform::FolderListing& listing) {
  // Creates the entry even for an empty listing, so a folder known to be empty can answer that a
  // name is missing. Noting a folder again adds names and removes none.
  auto& names = listed_[folder.native()];
  for (const platform::FolderEntry& entry : listing.entries) {
    names.insert(entry.name);
    // Links and other kinds are remembered by name only: they exist, but their paths still have to
    // be resolved in full.
    if (entry.kind == platform::EntryKind::regular ||
        entry.kind == platform::EntryKind::directory) {
      paths_.note_plain(folder, entry.name);
    }
  }
  // Listed with no link on its name: the folder itself needs no look either (the folders
  // above it are still resolved by the walk).
  const std::string_view text = folder.native();
  // ResolvedPaths looks notes up by absolute text without a trailing slash, so a folder in another
  // form would never be found.
  if (!listing.through_link && text.starts_with('/') && !text.ends_with('/')) {
    paths_.note_plain(std::string(text));
  }
}

// True only when the folder was noted and the name was not in it. False means "present or
// unknown", so callers must then look on disk. The folder has to be spelled as it was when noted.
bool ListingPass::listed_missing(const fs::path& file) const {
  // By text where the file lies below a folder of a name: a listing asks this of every record.
  const std::string_view text = file.native();
  const std::size_t slash = text.rfind('/');
  // Paths without a folder part, directly below the root, or with a trailing or doubled slash go
  // through fs::path, which splits them by its own rules.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() ||
      text[slash - 1] == '/') {
    const auto folder = listed_.find(file.parent_path().native());
    return folder != listed_.end() && !folder->second.contains(file.filename().native());
  }
  const auto folder = listed_.find(std::string(text.substr(0, slash)));
  return folder != listed_.end() && !folder->second.contains(std::string(text.substr(slash + 1)));
}

// Asks about the file named after this one's stem: for "/s/final/clip_01_final.json" and
// ".qc.json" the name looked up in "/s/final" is "clip_01_final.qc.json". It avoids building
// paths, as it runs twice for nearly every record listed.
bool ListingPass::listed_missing_beside(const fs::path& file, std::string_view suffix) const {
  const std::string_view text = file.native();
  const std::size_t slash = text.rfind('/');
  const std::string_view name = text.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (slash == std::string_view::npos || slash == 0 || name.empty() || text[slash - 1] == '/' ||
      name == "." || name == "..") {
    return listed_missing(file.parent_path() / (file.stem().string() + std::string(suffix)));
  }
  // The stem as a path has it: a leading dot belongs to the name, not to an extension.
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or only a leading one, is its own stem: ".json" stays ".json".
  std::string sibling(
      name.substr(0, dot == 0 || dot == std::string_view::npos ? name.size() : dot));
  sibling += suffix;
  const auto folder = listed_.find(std::string(text.substr(0, slash)));
  return folder != listed_.end() && !folder->second.contains(sibling);
}

// Keeps only records whose state is processing; all others are ignored, so it can be called for
// every record.
void ListingPass::note_review_state(const fs::path& final_record, const Json& state) {
  if (review_status_of(state) == ReviewStatus::processing) {
    rerendering_.emplace_back(final_record, state);
  }
}

std::vector<std::pair<fs::path, Json>> ListingPass::take_rerendering() {
  // Hands the records over and leaves the list empty, so a second call returns only what was noted
  // in between.
  return std::exchange(rerendering_, {});
}

std::vector<ListedReviewItem> session_review_items(const fs::path& session, const Json& config,
                                                   const logging::Logger& logger) {
  std::vector<std::pair<fs::path, fs::file_time_type>> records;
  for (fs::path& record : publisher::final_metadata_files(session)) {
    std::error_code error;
    const auto written = fs::last_write_time(record, error);
    // A record whose time cannot be read gets the earliest time, which puts it last in the
    // newest-first order instead of losing it.
    records.emplace_back(std::move(record), error ? fs::file_time_type::min() : written);
  }
  // No listing is noted in this pass, so every record's review state and quality report are looked
  // up on disk.
  ListingPass pass(config);
  return listed_review_items(std::move(records), pass, logger);
}

std::vector<ListedReviewItem> session_review_items(
    const std::vector<session_tree::StampedFile>& finals, const Json& config,
    const logging::Logger& logger) {
  // The pass ends with this call, and the processing records it collected go with it. Callers that
  // need them pass their own ListingPass to the overload below.
  ListingPass pass(config);
  return session_review_items(finals, pass, logger);
}

std::vector<ListedReviewItem> session_review_items(
    const std::vector<session_tree::StampedFile>& finals, ListingPass& pass,
    const logging::Logger& logger) {
  return listed_review_items(in_path_order(finals), pass, logger);
}

// Sorts pointers, not items, so no JSON is copied until an item makes the list. The vectors must
// stay unchanged during the call. A `limit` of 0 means no limit.
Json merge_review_items(const std::vector<const std::vector<ListedReviewItem>*>& sessions,
                        std::size_t limit) {
  std::vector<const ListedReviewItem*> all;
  for (const auto* listed : sessions) {
    for (const ListedReviewItem& item : *listed) {
      all.push_back(&item);
    }
  }
  // Newest final record first; records written at the same moment keep the order of their paths.
  std::sort(all.begin(), all.end(),
            [](const ListedReviewItem* left, const ListedReviewItem* right) {
              // Times are compared first and paths only on a tie, which gives a strict order that
              // does not depend on how the sessions were passed in.
              if (left->modified() != right->modified()) {
                return left->modified() > right->modified();
              }
              return left->final_record() < right->final_record();
            });
  Json items = Json::array();
  for (const ListedReviewItem* item : all) {
    if (limit > 0 && items.size() >= limit) {
      break;
    }
    items.push_back(item->item());
  }
  return items;
}

Json recent_review_items(const Json& config, std::size_t limit, const logging::Logger& logger) {
  std::vector<std::vector<ListedReviewItem>> listed;
  // Every session is read in full before the limit applies, since the newest records may lie in
  // any of them.
  for (const fs::path& session : session_folders_of(utils::get_project_paths(config).recordings)) {
    listed.push_back(session_review_items(session, config, logger));
  }
  // Addresses are taken only once `listed` is complete; taken while it grows, a reallocation would
  // leave them dangling.
  std::vector<const std::vector<ListedReviewItem>*> sessions;
  for (const auto& items : listed) {
    sessions.push_back(&items);
  }
  return merge_review_items(sessions, limit);
}

// Follows the chain record, clip record, subtitle, and validates each path named in a record
// before opening it. Any broken link in the chain raises ReviewError, because one clip was asked
// for and there is nothing to fall back to.
Json review_item_details(const fs::path& final_record, const Json& config) {
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const fs::path record = validated_path(Json(final_record.string()), paths.recordings);
  const Json final = read_review_record(record, kFinalRecordLabel);
  const fs::path clip_path = validated_path(value_of(final, "source_metadata"), paths.recordings);
  const Json clip = read_review_record(clip_path, kClipRecordLabel);
  const fs::path subtitle = validated_path(value_of(clip, "subtitle"), paths.recordings);
  const fs::path session = session_for_metadata(record);
  const fs::path internal_video = validated_path(value_of(final, "output_video"), paths.recordings);

  // Prefers the published copy if it is a file inside the outputs tree, by the same rule as the
  // listing.
  const fs::path video = visible_video(published_video_for_source(session, internal_video),
                                       internal_video, utils::resolve_path(paths.outputs));
  const Json readiness = review_acceptance_status(record, config);
  Json guidance = candidate_guidance(record, clip, config);

  const std::string srt = read_subtitle_file(subtitle, "字幕读取失败：");
  const std::string editor = editable_subtitle_text(srt);
  // Every editor line holds at least one non-blank text line of its cue.
  const int cue_count = static_cast<int>(parse_srt_cues(srt).size());

  const Json& ranges = value_of(clip, "source_ranges");
  Json details = Json::object();
  details["final_metadata"] = record.string();
  details["clip_label"] = clip_names::clip_label(clip_names::clip_place(
      record, utils::read_optional_json_object(session / session_layout::kSessionFileName)));
  details["clip_metadata"] = clip_path.string();
  details["session"] = session.string();
  details["video"] = video.string();
  // A missing or unreadable time becomes 0.0, so these three are always numbers.
  details["start"] = numbers::to_float(value_of(clip, "start")).value_or(0.0);
  details["end"] = numbers::to_float(value_of(clip, "end")).value_or(0.0);
  details["duration"] = numbers::to_float(value_of(clip, "duration")).value_or(0.0);
  // Only the JSON value true counts; 1 or "true" gives false.
  details["multi_source"] = value_of(clip, "multi_source") == Json(true);
  details["source_ranges"] = ranges.is_array() ? ranges : Json::array();
  details["subtitle"] = editor;
  details["subtitle_cue_count"] = cue_count;
  details["review"] = read_review_state(record);
  details["acceptance_ready"] = readiness.at("ready");
  details["acceptance_block_reason"] = readiness.at("reason");
  details["product_manual_confirmed"] = readiness.at("product_manual_confirmed");
  details["candidate_guidance"] = std::move(guidance);
  return details;
}

}  // namespace vosketra::review
