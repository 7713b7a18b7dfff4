/*
 * Turns a session's transcript index into a plan record. The entry point compares a stored plan
 * with two signatures, recalls candidates, writes a processing record and hands it to
 * complete_plan, which ranks, assembles and reviews the clips and fills that record in place.
 * Model plans and rule plans travel as the same row type through one assembly step, so both get
 * the same duration bounds and duplicate checks. A ranking that fails leaves the rule plans to
 * carry on alone. A failure that escapes complete_plan is stored in the record and rethrown.
 */
#include "clips/quality_mode.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/quality_mode_models.hpp"
#include "config/clip_duration.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"

namespace vosketra::quality_mode {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::text_or;

// The rule plans append their number to this title, giving 高质量混剪方案1 and 高质量混剪方案2.
constexpr std::string_view kRuleTitle = "高质量混剪方案";
constexpr std::string_view kRuleReason = "规则粗召回后按钩子、卖点、证据、权益和行动引导重排";
// Caps the positions read from the model's list, not the usable rows: a skipped entry among the
// first four is not replaced by the fifth. With the two rule plans, assembly sees at most six
// rows.
constexpr std::size_t kModelRows = 4;
constexpr std::size_t kErrorCharacters = 1000;

using json_text::member_or_null;

// The last non-empty cloud task id of the index, which the cloud bills the plan against.
std::string last_ai_task_id(const std::vector<IndexEntry>& index) {
  std::string task;
  for (const auto& entry : index) {
    if (!entry.cloud_ai_task_id.empty()) {
      task = entry.cloud_ai_task_id;
    }
  }
  return task;
}

// Tells whether a stored record can stand in for a new plan. Records left at processing or failed
// do not qualify, so those sessions are planned again.
bool reusable(const Json& stored, const std::string& index_signature,
              const std::string& request_signature) {
  const Json* strategy = member(stored, "strategy_version");
  // A missing or non-numeric version counts as 0 and so never reaches the current strategy
  // version.
  const double version = strategy != nullptr ? numbers::to_float(*strategy).value_or(0.0) : 0.0;
  return text_or(stored, "status") == "completed" && version >= QUALITY_STRATEGY_VERSION &&
         text_or(stored, "index_signature") == index_signature &&
         text_or(stored, "request_signature") == request_signature;
}

// The model's plans first (at most 4 entries with a list of ids), then the two rule plans.
std::vector<PlanRow> plan_rows(const Json& model_clips, const std::string& ranker,
                               const Json& candidates) {
  std::vector<PlanRow> rows;
  for (std::size_t i = 0; i < model_clips.size() && i < kModelRows; ++i) {
    const Json& entry = model_clips[i];
    const Json* ids = member(entry, "candidate_ids");
    // Without an id list the entry names no material to cut, so it is dropped here instead of
    // using up an assembly attempt.
    if (ids == nullptr || !ids->is_array()) {
      continue;
    }
    PlanRow row;
    for (const auto& id : *ids) {
      row.candidate_ids.push_back(json_text::as_text(id));
    }
    row.title = text_or(entry, "title");
    row.reason = text_or(entry, "reason");
    const Json* score = member(entry, "score");
    // The model's score is truncated and then clamped: 90.7 becomes 90, 150 becomes 100, and a
    // missing or unreadable score becomes 0.
    const auto number = score == nullptr ? std::nullopt : numbers::to_int_truncated(*score);
    row.score = std::clamp<std::int64_t>(number.value_or(0), 0, 100);
    row.ranker = ranker;
    rows.push_back(std::move(row));
  }
  const int rule_score = rule_plan_score(candidates);
  // The rule plans are appended even when the model answered. They come last, so they only fill
  // places that the model's plans leave open through a failed build or a duplicate.
  for (int variant = 0; variant < 2; ++variant) {
    rows.push_back(PlanRow{_fallback_plan(candidates, variant),
                           std::string(kRuleTitle) + std::to_string(variant + 1),
                           std::string(kRuleReason), rule_score, "local_fallback"});
  }
  return rows;
}

// At most two clips, no two with the same ranges or the same opening hook.
Json assemble_clips(const std::vector<PlanRow>& rows, const Json& candidates,
                    const std::string& session_name, const Json& product,
                    const clip_duration::DurationBounds& bounds) {
  // Lookup table for resolving a row's ids to the local candidates. emplace keeps the first
  // candidate if an id occurs twice.
  std::map<std::string, Json> by_id;
  for (const auto& candidate : candidates) {
    by_id.emplace(candidate["candidate_id"].get<std::string>(), candidate);
  }
  Json clips = Json::array();
  std::set<std::string> fingerprints;
  std::set<std::string> hooks;
  // Row order is priority: the first row to claim a set of ranges or an opening hook wins, and
  // later rows that repeat it are skipped.
  for (const auto& row : rows) {
    if (clips.size() >= static_cast<std::size_t>(kMaximumClips)) {
      break;
    }
    // The number passed is the count of accepted clips plus one, so skipped rows leave no gaps: if
    // row 1 is accepted and row 2 is a duplicate, row 3 is still built as number 2.
    auto clip = _make_clip(row, by_id, static_cast<int>(clips.size()) + 1, session_name, product,
                           bounds.minimum, bounds.maximum);
    if (!clip) {
      continue;
    }
    const std::string fingerprint = (*clip)["source_ranges_fingerprint"].get<std::string>();
    // The first range opens the clip, so its candidate id identifies the hook. Two plans that
    // differ later on but open with the same candidate still count as duplicates.
    const std::string hook =
        json_text::as_text((*clip)["source_ranges"][0]["provenance"]["candidate_id"]);
    if (fingerprints.contains(fingerprint) || hooks.contains(hook)) {
      continue;
    }
    fingerprints.insert(fingerprint);
    hooks.insert(hook);
    clips.push_back(std::move(*clip));
  }
  return clips;
}

// Both texts come from one clock reading, so the local and UTC fields describe the same instant.
void stamp_end(Json& record, const platform::Clock& clock) {
  const auto ended = clock.now();
  record["ended_at"] = time_text::local_iso(ended);
  record["ended_at_utc"] = time_text::utc_iso(ended);
}

// Used only while an exception is being handled; a second exception from the write would otherwise
// replace the one being rethrown.
void write_quietly(const fs::path& path, const Json& record) {
  try {
    utils::write_json(path, record);
  } catch (const std::exception&) {
    // The plan's own failure is what the caller must see.
  }
}

// Plans from the processing record on: ranks, assembles, reviews and completes `record`.
void complete_plan(Json& record, const Recall& recall, const Json& product,
                   const std::string& session_name, const std::string& ai_task_id,
                   const Json& config, const logging::Logger& logger,
                   const analyzer::Timing& timing) {
  Json rank_record;
  Json model_clips = Json::array();
  std::string ranker = "local_fallback";
  try {
    // Everything request_global_rank throws is absorbed below, leaving model_clips empty, so
    // plan_rows then yields just the two rule plans.
    auto rank = request_global_rank(recall.candidates, product, config, ai_task_id, logger, timing);
    model_clips = std::move(rank.clips);
    rank_record = std::move(rank.record);
    ranker = rank_record["fallback"].get<bool>() ? "fallback_global_ranker" : "pro_global_ranker";
  } catch (const std::exception& error) {
    const std::string reason = logging::loggable_text(error.what());
    logger->warn("全局Pro主选不可用，使用可解释本地保守方案：{}", reason);
    rank_record = Json{{"status", "local_fallback"}, {"error", reason}};
  }
  // True only for an answered ranking; the record built in the catch block has status
  // local_fallback.
  const bool ranked = rank_record["status"] == "completed";

  const auto bounds = clip_duration::clip_duration_bounds(config, "analysis");
  Json clips = assemble_clips(plan_rows(model_clips, ranker, recall.candidates), recall.candidates,
                              session_name, product, bounds);
  // After a failed ranking the record holds only status and error, so these four fields become
  // null. They are stamped on each clip, including those built from rule rows.
  for (auto& clip : clips) {
    Json& provenance = clip["selection_provenance"];
    provenance["requested_provider"] = member_or_null(rank_record, "requested_provider");
    provenance["requested_model"] = member_or_null(rank_record, "requested_model");
    provenance["actual_provider"] = member_or_null(rank_record, "actual_provider");
    provenance["actual_model"] = member_or_null(rank_record, "model");
  }

  auto review = review_plans(std::move(clips), product, config, ai_task_id, logger, timing);
  const bool reviewed = review.record["status"] == "completed";
  // Three-valued: null while either step did not complete or either provider is empty or unknown,
  // otherwise true or false. Null must not be read as false, which means that both steps ran on
  // the same provider.
  Json distinct = nullptr;
  if (ranked && reviewed) {
    const std::string rank_provider = text_or(rank_record, "actual_provider");
    const std::string review_provider = text_or(review.record, "actual_provider");
    if (!rank_provider.empty() && rank_provider != "unknown" && !review_provider.empty() &&
        review_provider != "unknown") {
      distinct = rank_provider != review_provider;
    }
  }
  review.record["independent_provider_distinct"] = distinct;
  for (std::size_t i = 0; i < review.kept.size(); ++i) {
    Json& clip = review.kept[i];
    // Renumbered only now because the review matches its decisions by the earlier ids. If clip 1
    // is rejected and clip 2 kept, the kept one becomes 1, while the rejected clip keeps its old
    // id.
    clip["id"] = i + 1;
    Json& provenance = clip["selection_provenance"];
    provenance["independent_review_provider"] = member_or_null(review.record, "actual_provider");
    provenance["independent_review_model"] = member_or_null(review.record, "model");
    provenance["independent_review_provider_distinct"] = distinct;
  }

  // The record is not touched before this point, so a failure in the steps above leaves it with no
  // clips and a null request.
  record["status"] = "completed";
  // The count has to be read before the next statement moves the clips out.
  record["clip_count"] = review.kept.size();
  record["clips"] = std::move(review.kept);
  record["rejected_clips"] = std::move(review.rejected);
  record["request"] = Json{
      {"recall", {{"strategy", RECALL_STRATEGY}, {"candidate_count", recall.candidates.size()}}},
      {"rank", std::move(rank_record)},
      {"independent_review", std::move(review.record)},
      {"actual_model_calls", (ranked ? 1 : 0) + (reviewed ? 1 : 0)}};
  stamp_end(record, *timing.clock);
}

}  // namespace

// A locked value that is not a JSON object is treated like no lock at all.
Json product_record(const std::optional<Json>& locked_product) {
  if (locked_product && locked_product->is_object()) {
    return *locked_product;
  }
  return Json{{"key", "unknown"}, {"name", "未知商品"}, {"approval_safe", false}};
}

std::string quality_request_signature(const std::string& index_signature, const Json& product,
                                      const Json& config) {
  const Json* analysis = member(config, "analysis");
  const Json* review = member(config, "candidate_review");
  // Both config sections go in whole, so a change to any setting inside them ends reuse of stored
  // plans. An absent analysis hashes as null and an absent candidate_review as an empty object;
  // altering either default would change the signature of such configurations.
  const Json request = {{"signature_version", QUALITY_CACHE_SIGNATURE_VERSION},
                        {"strategy_version", QUALITY_STRATEGY_VERSION},
                        {"index_signature", index_signature},
                        {"product", product},
                        {"analysis", analysis != nullptr ? *analysis : Json(nullptr)},
                        {"candidate_review", review != nullptr ? *review : Json::object()}};
  return digest::sha256_hex(json_text::dump_canonical(request));
}

Json analyze_quality_session(const fs::path& transcript_path, const fs::path& session_dir,
                             const Json& config, const logging::Logger& logger,
                             const analyzer::AnalyzeOptions& options,
                             const std::optional<Json>& locked_product,
                             const analyzer::Timing& timing) {
  const fs::path transcript = utils::resolve_path(transcript_path);
  const fs::path session = utils::resolve_path(session_dir);
  const fs::path output = transcript.parent_path() / session_layout::kAnalysisFileName;

  const std::vector<IndexEntry> index = build_transcript_index(session);
  if (index.empty()) {
    throw QualityModeError("整场字幕索引为空，无法生成高质量混剪");
  }
  const std::string index_sig = index_signature(index);
  const Json product = product_record(locked_product);
  const std::string request_sig = quality_request_signature(index_sig, product, config);

  // This comes before the dry-run exit, so an unforced dry run can also return a stored completed
  // plan.
  if (!options.force) {
    Json stored = utils::read_optional_json_object(output);
    if (reusable(stored, index_sig, request_sig)) {
      logger->info("复用已完成的高质量混剪方案：{}", output.string());
      return stored;
    }
  }

  const Recall recall = coarse_recall(index);
  // Like the empty index above, this throws before anything is written, so an existing analysis
  // file stays as it was.
  if (recall.candidates.empty()) {
    throw QualityModeError("本地粗召回没有找到可用素材");
  }
  const std::string ai_task_id = last_ai_task_id(index);

  Json sources = Json::array();
  for (const auto& entry : index) {
    sources.push_back(entry.transcript_path.string());
  }
  // Only a JSON true counts as approval: a missing value, the number 1 or the text "true" is
  // recorded as false.
  const Json* approval = member(product, "approval_safe");
  const auto started = timing.clock->now();
  // Lays out the full set of fields up front, with empty or null values for those complete_plan
  // fills in later, so processing and failed records have the same shape as completed ones.
  Json record = {
      {"schema_version", 2},
      {"strategy_version", QUALITY_STRATEGY_VERSION},
      {"status", options.dry_run ? "dry_run" : "processing"},
      {"processing_mode", "quality"},
      {"source_transcript", transcript.string()},
      {"source_transcripts", std::move(sources)},
      {"index_signature", index_sig},
      {"request_signature", request_sig},
      {"global_index", recall.record},
      {"product_key", text_or(product, "key", "unknown")},
      {"product_name", text_or(product, "name", "未知商品")},
      {"product_resolution",
       {{"mode", "session_lock"},
        {"source", member_or_null(product, "source")},
        {"confidence", member_or_null(product, "confidence")},
        {"approval_safe",
         approval != nullptr && approval->is_boolean() ? approval->get<bool>() : false}}},
      {"clip_count", 0},
      {"clips", Json::array()},
      {"rejected_clips", Json::array()},
      {"request", nullptr},
      {"started_at", time_text::local_iso(started)},
      {"started_at_utc", time_text::utc_iso(started)},
      {"ended_at", nullptr},
      {"ended_at_utc", nullptr},
      {"error", nullptr}};
  if (options.dry_run) {
    return record;
  }
  // Written before the model calls, replacing the previous plan. If the process stops midway, the
  // status left on disk is processing, which the reuse check refuses.
  utils::write_json(output, record);
  try {
    complete_plan(record, recall, product, session.filename().string(), ai_task_id, config, logger,
                  timing);
    utils::write_json(output, record);
    logger->info("高质量混剪方案完成：保留{}个，拒绝{}个", record["clip_count"].get<std::size_t>(),
                 record["rejected_clips"].size());
    return record;
  } catch (const std::exception& error) {
    // Also reached when the final write fails, in which case a status already set to completed is
    // turned back to failed.
    record["status"] = "failed";
    record["error"] = text::cut(error.what(), kErrorCharacters);
    stamp_end(record, *timing.clock);
    write_quietly(output, record);
    throw;
  }
}

}  // namespace vosketra::quality_mode
