// The session product lock: the one product a live session sells, decided by a keyword vote
// over the session's transcripts, by the user's confirmation (which always wins) or by the
// first model answer, and kept in session_product.json (authoritative; schema 2) with the
// vote report session_product_review.json beside it. Every write of these files and of the
// product_override in session.json happens under the session's instance_lock::SessionLock
// after re-reading the current record, so a manual choice is never overwritten by a vote or
// a model lock that started before it. Stateless; safe from any thread and process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/product_classifier.hpp"

namespace vosketra::product_classifier {

inline constexpr std::string_view kSessionProductFileName = "session_product.json";
inline constexpr std::string_view kSessionProductReviewFileName = "session_product_review.json";

// Lock sources. Only SOURCE_MANUAL_OVERRIDE counts as confirmed by the user.
inline constexpr std::string_view SOURCE_SINGLE_SEGMENT_STRONG = "single_segment_strong_classifier";
inline constexpr std::string_view SOURCE_CONSENSUS = "multi_segment_consensus_classifier";
inline constexpr std::string_view SOURCE_MANUAL_OVERRIDE = "manual_override";
inline constexpr std::string_view SOURCE_FIRST_MODEL_RESULT = "first_model_result";

// A locked product is a JSON object: `key`, `name`, `locked`, `source`, `confidence`,
// `approval_safe` and `evidence`; read from session_product.json it also carries the
// record's other members (`score`, `segments_evaluated`, `created_at`, ...). Readers decide
// with is_manual_lock (confirmed by the user) and `approval_safe` (label allowed).
bool is_manual_lock(const Json& product);

// The subtitle text of a transcript.json: the trimmed non-empty `text` of its segments
// joined by blanks, else the trimmed top-level `text`. Throws ProductClassifierError
// "transcript.json 根节点不是对象"; read and JSON errors reach the caller.
std::string transcript_text(const std::filesystem::path& transcript);

std::filesystem::path session_product_path(const std::filesystem::path& session_dir);
std::filesystem::path session_product_review_path(const std::filesystem::path& session_dir);

// The session's product, or nullopt. Precedence: session.json's `product_override` (custom
// products allowed for a manual one), then session_product.json (a record below schema 2
// counts only when manual). A key that has left the catalogue, and is no manual custom
// product, reads as no lock. Throws when session.json exists but is not valid JSON; an
// unreadable session_product.json counts as absent. Never writes.
std::optional<Json> read_locked_product(const std::filesystem::path& session_dir,
                                        const Json& config);

// Writes session_product.json (schema 2) from `product` (`key`, `name`, `source`,
// `confidence`, `approval_safe`, `score`, `evidence`, `segments_evaluated`,
// `winning_segments`, `consensus_ratio`; missing ones as 0/false/{}), stamped now, and
// returns the record written. A product whose source is not manual never replaces a stored
// manual record: the stored one is returned and nothing is written. Blocks on the
// session lock; throws for file errors and a lock that stays taken.
Json write_product_lock(const std::filesystem::path& session_dir, const Json& product);

// The thresholds of the keyword vote (products.classification).
struct VoteSettings {
  long long minimum_lock_score = 12;
  long long minimum_score_margin = 4;
  long long minimum_consensus_segments = 2;
  double minimum_consensus_ratio = 0.67;
  long long single_segment_strong_score = 48;
  long long single_segment_strong_margin = 18;
  long long single_segment_strong_hits = 4;
};

// One segment that joins the vote: its transcript and its catalogue ranking, best first
// (never empty). `margin` and `accepted` are filled in by the vote.
struct SegmentVote {
  std::filesystem::path transcript;
  std::vector<ProductScore> ranking;
  long long margin = 0;
  bool accepted = false;
};

// What a vote decided: the winner, whether it may be locked, the report to keep (without its
// `updated_at`) and, when confirmed, the product to lock.
struct ProductVote {
  std::string winner_key;
  std::string winner_name;
  long long winner_votes = 0;
  long long segments_evaluated = 0;
  double consensus_ratio = 0.0;
  bool single_segment_strong = false;
  bool confirmed = false;
  Json report = Json::object();
  Json lock = Json::object();
};

// The vote over `segments`: each segment's best product is a vote when it scores enough and
// leads by enough; one very strong segment alone, or enough agreeing segments, confirm the
// winner. Ties go to the product seen first. Pure; an empty list decides nothing.
ProductVote decide_product_vote(std::vector<SegmentVote> segments, const VoteSettings& settings);

// Votes over every processed/segment_*/transcript.json beside `transcript` (or `transcript`
// alone when none joins) and locks the winner when one segment is very strong or enough
// segments agree; writes the vote report at every vote that had segments. An existing lock
// is returned at once, and one that appeared while the vote ran wins over the vote's result
// (nothing is written then). nullopt when nothing is locked yet. Throws for settings that are
// not numbers, an unusable `transcript` when it alone would vote, and file errors.
std::optional<Json> resolve_session_product(const std::filesystem::path& session_dir,
                                            const std::filesystem::path& transcript,
                                            const Json& config, const logging::Logger& logger);

// Locks the product named by the analysis's `product_key`/`product_name` (catalogue products
// only; source first_model_result, not approval-safe), but only when
// products.classification.allow_single_segment_model_lock is true. An existing lock is
// returned instead. nullopt when nothing is locked. Throws for file errors.
std::optional<Json> lock_from_model_result(const std::filesystem::path& session_dir,
                                           const Json& analysis, const Json& config,
                                           const logging::Logger& logger);

// Without a product: `analysis` unchanged, nothing written. With one: a copy carrying
// `product_key`, `product_name` and `product_resolution` {mode session_lock, source,
// confidence, approval_safe}, written to `analysis_path` and returned.
Json apply_product_to_analysis(const Json& analysis, const std::filesystem::path& analysis_path,
                               const std::optional<Json>& product);

// The user's confirmation: `key` a catalogue key, or empty to make the custom product of
// `name` (its key computed here; a client's "custom:" key is refused). Writes
// `product_override` into session.json, the manual lock and the manual vote report, then
// evaluates the product filter again. The same confirmation again returns the stored lock
// and writes nothing. Throws ProductClassifierError "会话文件不存在：<path>", "未知产品：<key>",
// a custom-name message or "session.json 根节点不是对象"; file errors reach the caller.
Json set_manual_product_override(const std::filesystem::path& session_dir, const Json& key,
                                 const Json& config, const Json& name = Json());

}  // namespace vosketra::product_classifier
