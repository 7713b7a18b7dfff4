/*
 * Decides which product a recording session is about and keeps that decision as the session's
 * product lock. Segment transcripts are scored, each clear winner gets a vote, and a strong enough
 * result becomes a lock record beside a review report; a manual choice or one model result can
 * also produce the lock. Reading looks at the override in session.json first and at the lock file
 * second. Votes are worked out before the session lock is taken, so the stored lock is read again
 * under it before anything is written. A manual record is not replaced by an automatic one.
 */
#include "capture/product_classifier_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_filter.hpp"
#include "config/instance_lock.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"

namespace vosketra::product_classifier {
namespace {

namespace fs = std::filesystem;

// Caps the evidence terms copied into a lock record; the tallies themselves keep all terms.
constexpr std::size_t kLockEvidenceTerms = 16;
// Caps the candidates listed for each segment in the review report; lower-ranked ones still count
// in the aggregate scores.
constexpr std::size_t kTopCandidates = 3;

using json_text::member_or_null;

// A setting read as a number the way the configuration has always been read: JSON numbers,
// booleans as 1/0 and numeric texts. Anything else fails the vote.
double setting_number(const Json& settings, const char* key, double fallback) {
  // Only an absent key, or settings that are no object, yields the fallback. A key that is present
  // with null passes this test, matches none of the types below and ends in the ValueError.
  const Json& value = member_or_null(settings, key);
  if (!settings.is_object() || !settings.contains(key)) {
    return fallback;
  }
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_string()) {
    const std::string number = text::trim(value.get_ref<const std::string&>());
    char* end = nullptr;
    // strtod reports overflow only through errno and leaves an earlier value there on success, so
    // it is cleared first. The end pointer must reach the end of the trimmed text: "12" and " 12 "
    // are read as 12, while "12 points", an empty text and "1e999" are refused.
    errno = 0;
    const double parsed = std::strtod(number.c_str(), &end);
    if (!number.empty() && end == number.c_str() + number.size() && errno == 0) {
      return parsed;
    }
  }
  throw ValueError("产品识别设置必须是数字：" + std::string(key));
}

// Drops the fraction toward zero, so a setting of 12.9 acts as 12.
long long setting_whole(const Json& settings, const char* key, long long fallback) {
  return static_cast<long long>(setting_number(settings, key, static_cast<double>(fallback)));
}

const Json& classification_settings(const Json& config) {
  return member_or_null(member_or_null(config, "products"), "classification");
}

// The values are positional and must stay in the field order of VoteSettings. Consensus needs at
// least 2 segments whatever is configured, so one segment can lock a session only through the
// strong single-segment rule. The ratio is held within 0.5 to 1.0: 0.3 acts as 0.5, and 67 acts as
// 1.0 rather than as a percentage.
VoteSettings vote_settings(const Json& config) {
  const Json& settings = classification_settings(config);
  return VoteSettings{
      setting_whole(settings, "minimum_lock_score", 12),
      setting_whole(settings, "minimum_score_margin", 4),
      std::max<long long>(2, setting_whole(settings, "minimum_consensus_segments", 2)),
      std::clamp(setting_number(settings, "minimum_consensus_ratio", 0.67), 0.5, 1.0),
      setting_whole(settings, "single_segment_strong_score", 48),
      setting_whole(settings, "single_segment_strong_margin", 18),
      setting_whole(settings, "single_segment_strong_hits", 4),
  };
}

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

// Missing, damaged and non-object files all come back as nullopt, so callers cannot tell them
// apart and treat each as "nothing stored".
std::optional<Json> read_object(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    return std::nullopt;
  }
  try {
    Json value = utils::read_json(path);
    if (value.is_object()) {
      return value;
    }
  } catch (const std::exception&) {
    // A damaged record reads as no record.
  }
  return std::nullopt;
}

// A record without a numeric version counts as version 1, which read_locked_product ignores unless
// the record is manual.
long long schema_version(const Json& record) {
  const Json& version = member_or_null(record, "schema_version");
  return version.is_number() ? version.get<long long>() : 1;
}

// The fallback stands in only for a missing or null source; a source that is present but blank
// gives an empty text.
std::string source_of(const Json& record, std::string_view fallback) {
  const Json& source = member_or_null(record, "source");
  return source.is_null() ? std::string(fallback) : trimmed_text(source);
}

// Builds the stored form of a lock from a looser product object. `key` and `name` must be present,
// since at() throws without them; other fields fall back to 0, null or an empty object, which is
// how manual and model locks get by without scores. Both timestamps are new, so replacing a lock
// also resets `created_at`.
Json lock_record(const Json& product) {
  const std::string now = time_text::local_iso_now();
  const Json& evidence = member_or_null(product, "evidence");
  auto number = [&](const char* key) {
    const Json& value = member_or_null(product, key);
    return value.is_number() ? value.get<double>() : 0.0;
  };
  auto whole = [&](const char* key) {
    const Json& value = member_or_null(product, key);
    return value.is_number() ? value.get<long long>() : 0LL;
  };
  return Json{
      {"schema_version", 2},
      {"locked", true},
      {"key", product.at("key")},
      {"name", product.at("name")},
      {"source", member_or_null(product, "source")},
      {"confidence", number("confidence")},
      {"approval_safe", flag_set(member_or_null(product, "approval_safe"))},
      {"score", whole("score")},
      {"evidence", evidence.is_object() ? evidence : Json::object()},
      {"segments_evaluated", whole("segments_evaluated")},
      {"winning_segments", whole("winning_segments")},
      {"consensus_ratio", number("consensus_ratio")},
      {"created_at", now},
      {"updated_at", now},
  };
}

// The stored lock file when it is a manual record; the guard that keeps a classifier or
// model lock from replacing the user's choice.
std::optional<Json> stored_manual_lock(const fs::path& session_dir) {
  // A record without a `locked` field counts as locked. The product itself is not checked against
  // the configuration, so this guard also holds for a manual record that read_locked_product turns
  // down because its product no longer normalizes.
  auto record = read_object(session_product_path(session_dir));
  if (record && source_of(*record, "") == SOURCE_MANUAL_OVERRIDE &&
      flag_set(record->value("locked", Json(true)))) {
    return record;
  }
  return std::nullopt;
}

// Requires the session lock.
Json write_lock_locked(const fs::path& session_dir, const Json& product) {
  // An automatic lock gives way to a stored manual one: nothing is written or announced, and the
  // manual record is returned. Callers must therefore use the returned record, which may name
  // another product than the one they passed. A manual product skips the guard and replaces what
  // is there.
  if (source_of(product, "") != SOURCE_MANUAL_OVERRIDE) {
    if (auto manual = stored_manual_lock(session_dir)) {
      return *manual;
    }
  }
  Json record = lock_record(product);
  utils::write_json(session_product_path(session_dir), record);
  tree_changes::announce_session_change(session_dir);
  return record;
}

// Gives a manual choice full confidence and approval. read_locked_product returns this short form
// directly, without schema version or timestamps; lock_record adds those when it is stored.
Json manual_lock_from(const product::Product& product) {
  return Json{{"key", product.key},
              {"name", product.name},
              {"locked", true},
              {"source", SOURCE_MANUAL_OVERRIDE},
              {"confidence", 1.0},
              {"approval_safe", true},
              {"evidence", Json::object()}};
}

Json top_terms(const std::vector<std::pair<std::string, long long>>& terms, std::size_t limit) {
  // Works on a copy, so the tally keeps its order. The stable sort leaves equal counts in order of
  // first appearance, which decides which of them still fit under the limit: with counts 3, 5, 3
  // and a limit of 2, the 5 and the first 3 are kept.
  auto sorted = terms;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json evidence = Json::object();
  for (std::size_t index = 0; index < sorted.size() && index < limit; ++index) {
    evidence[sorted[index].first] = sorted[index].second;
  }
  return evidence;
}

// Ordered tallies keyed by product: the order of first appearance decides ties.
template <typename Value>
struct Tally {
  std::vector<std::pair<std::string, Value>> items;
  // Adds a zero-initialized entry for a new key, so `++` and `+=` work at once. The reference
  // points into the vector and is invalid after another key is added to the same tally. The linear
  // search keeps insertion order.
  Value& operator[](const std::string& key) {
    for (auto& item : items) {
      if (item.first == key) {
        return item.second;
      }
    }
    return items.emplace_back(key, Value{}).second;
  }
};

std::vector<fs::path> session_transcripts(const fs::path& transcript) {
  std::vector<fs::path> found;
  // The transcript lies in its own segment folder, so two steps up is the folder holding all
  // segment folders.
  const fs::path processed = transcript.parent_path().parent_path();
  std::error_code error;
  // A listing error ends the loop without throwing, and whatever was found until then is used.
  for (fs::directory_iterator it(processed, error), end; !error && it != end; it.increment(error)) {
    const fs::path candidate = it->path() / session_layout::kTranscriptFileName;
    if (session_layout::is_segment_name(it->path().filename().string()) &&
        fs::is_regular_file(candidate)) {
      found.push_back(candidate);
    }
  }
  // Directory order is unspecified; sorting makes the vote repeatable, because the first segment
  // and the order of first appearance decide ties.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// A record without a source is not manual here, unlike an override in session.json, where
// read_locked_product takes a missing source as manual.
bool is_manual_lock(const Json& product) {
  return source_of(product, "") == SOURCE_MANUAL_OVERRIDE;
}

// Joins the non-blank segment texts with single spaces and turns to the document's own `text` only
// when they yield nothing. The result can be empty; a root that is no object throws.
std::string transcript_text(const fs::path& transcript) {
  const Json document = utils::read_json(transcript);
  if (!document.is_object()) {
    throw ProductClassifierError("transcript.json 根节点不是对象");
  }
  std::string joined;
  const Json& segments = member_or_null(document, "segments");
  if (segments.is_array()) {
    for (const Json& segment : segments) {
      if (!segment.is_object()) {
        continue;
      }
      const std::string line = trimmed_text(member_or_null(segment, "text"));
      if (!line.empty()) {
        joined += (joined.empty() ? "" : " ") + line;
      }
    }
  }
  return joined.empty() ? trimmed_text(member_or_null(document, "text")) : joined;
}

fs::path session_product_path(const fs::path& session_dir) {
  return session_dir / kSessionProductFileName;
}

fs::path session_product_review_path(const fs::path& session_dir) {
  return session_dir / kSessionProductReviewFileName;
}

// Finds the product lock in force, or nullopt. An override in session.json wins over the lock
// file; if its product does not normalize, the lock file is still tried. Custom products are
// accepted only from manual sources, and automatic records below schema version 2 are ignored so
// that the session is voted on again. Takes no lock itself, so callers that write afterwards must
// call it while holding the session lock.
std::optional<Json> read_locked_product(const fs::path& session_dir, const Json& config) {
  const fs::path session_file = session_dir / session_layout::kSessionFileName;
  std::error_code error;
  if (fs::exists(session_file, error)) {
    const Json session = utils::read_json(session_file);
    const Json& override_record = member_or_null(session, session_layout::kProductOverrideKey);
    if (override_record.is_object()) {
      const bool manual =
          source_of(override_record, SOURCE_MANUAL_OVERRIDE) == SOURCE_MANUAL_OVERRIDE;
      if (const auto product = normalize_product(
              member_or_null(override_record, "key"), member_or_null(override_record, "name"),
              config, manual ? CustomProducts::allowed : CustomProducts::refused)) {
        return manual_lock_from(*product);
      }
    }
  }
  const auto record = read_object(session_product_path(session_dir));
  if (!record) {
    return std::nullopt;
  }
  const bool manual = source_of(*record, "") == SOURCE_MANUAL_OVERRIDE;
  if (schema_version(*record) < 2 && !manual) {
    return std::nullopt;
  }
  const auto product =
      normalize_product(member_or_null(*record, "key"), member_or_null(*record, "name"), config,
                        manual ? CustomProducts::allowed : CustomProducts::refused);
  if (!product) {
    return std::nullopt;
  }
  // Key and name are refreshed from the normalized product in the returned copy only; the file
  // stays as it is. A missing `locked` reads as true, a missing `approval_safe` as false.
  Json locked = *record;
  locked["key"] = product->key;
  locked["name"] = product->name;
  locked["locked"] = flag_set(record->value("locked", Json(true)));
  locked["approval_safe"] = flag_set(record->value("approval_safe", Json(false)));
  return locked;
}

// Entry point for callers that do not hold the session lock; code in this namespace that already
// holds it calls write_lock_locked instead.
Json write_product_lock(const fs::path& session_dir, const Json& product) {
  const instance_lock::SessionLock lock(session_dir);
  return write_lock_locked(session_dir, product);
}

namespace {

// Every processed segment's transcript beside `transcript` that names a product, else
// `transcript` alone when it does.
std::vector<SegmentVote> gather_segment_votes(const fs::path& transcript, const Json& config) {
  std::vector<SegmentVote> segments;
  for (const fs::path& candidate : session_transcripts(transcript)) {
    try {
      const std::string subtitles = transcript_text(candidate);
      auto ranking = score_products(subtitles, config);
      // Keeps the rule that each vote has a non-empty ranking, which decide_product_vote relies on
      // when it calls front(). Transcripts naming no product are left out altogether, so they do
      // not lower the consensus ratio.
      if (!subtitles.empty() && !ranking.empty()) {
        segments.push_back(SegmentVote{candidate, std::move(ranking)});
      }
    } catch (const std::exception&) {
      // One unreadable transcript must not hold up the whole session's vote.
    }
  }
  // Unlike in the loop above, a failure here is not caught: if the session's transcripts gave
  // nothing and this one cannot be read, the error reaches the caller.
  if (segments.empty()) {
    auto ranking = score_products(transcript_text(transcript), config);
    if (!ranking.empty()) {
      segments.push_back(SegmentVote{transcript, std::move(ranking)});
    }
  }
  return segments;
}

// Running sums over all segments. `votes` holds only products with at least one accepted vote,
// while scores and evidence cover each ranked product.
struct VoteTallies {
  Tally<long long> votes;
  Tally<long long> aggregate_scores;
  Tally<Tally<long long>> aggregate_evidence;
  Json per_segment = Json::array();
};

// Marks each segment's margin and accepted vote, and adds up votes, scores and evidence.
VoteTallies tally_votes(std::vector<SegmentVote>& segments, const VoteSettings& settings) {
  VoteTallies tallies;
  for (SegmentVote& segment : segments) {
    const ProductScore& best = segment.ranking.front();
    // Rankings are taken as sorted best first. A lone candidate has its whole score as margin.
    // With the default limits of 12 and 4, scores 14 and 9 give margin 5 and a vote; 14 and 11
    // give margin 3 and none.
    const long long second = segment.ranking.size() > 1 ? segment.ranking[1].score : 0;
    segment.margin = best.score - second;
    segment.accepted = best.score >= settings.minimum_lock_score &&
                       segment.margin >= settings.minimum_score_margin;
    if (segment.accepted) {
      ++tallies.votes[best.key];
    }
    // Segments without an accepted vote still add to scores and evidence here, and they still
    // count in the number of segments evaluated.
    for (const ProductScore& score : segment.ranking) {
      tallies.aggregate_scores[score.key] += score.score;
      // This reference stays valid during the inner loop because that loop adds terms only to the
      // inner tally, never products to the outer one.
      auto& evidence = tallies.aggregate_evidence[score.key];
      for (const auto& [term, count] : score.evidence.items()) {
        evidence[term] += count.get<long long>();
      }
    }
    Json top = Json::array();
    for (std::size_t index = 0; index < segment.ranking.size() && index < kTopCandidates; ++index) {
      const ProductScore& candidate = segment.ranking[index];
      top.push_back(
          Json{{"key", candidate.key}, {"name", candidate.name}, {"score", candidate.score}});
    }
    tallies.per_segment.push_back(Json{{"path", segment.transcript.string()},
                                       {"winner_key", best.key},
                                       {"winner_name", best.name},
                                       {"score", best.score},
                                       {"margin", segment.margin},
                                       {"strong_hits", best.strong_hits},
                                       {"accepted_vote", segment.accepted},
                                       {"top_candidates", std::move(top)}});
  }
  return tallies;
}

template <typename Value>
Json tally_json(const Tally<Value>& tally) {
  Json object = Json::object();
  for (const auto& [key, value] : tally.items) {
    object[key] = value;
  }
  return object;
}

}  // namespace

// Turns the rankings into a winner, a confirmation and a report without touching files. `lock` is
// filled only when `confirmed` is true. An empty list returns an untouched vote with no report.
ProductVote decide_product_vote(std::vector<SegmentVote> segments, const VoteSettings& settings) {
  ProductVote vote;
  if (segments.empty()) {
    return vote;
  }
  // Must come first: it fills the margins that the single-segment rule reads below.
  VoteTallies tallies = tally_votes(segments, settings);
  // Names a candidate for the report even when no segment's vote was accepted; the loop then
  // replaces it with the product holding most votes. Only a greater count takes over, so with
  // votes A, B, B, A the result is A.
  vote.winner_key = segments.front().ranking.front().key;
  vote.winner_name = segments.front().ranking.front().name;
  for (const auto& [key, count] : tallies.votes.items) {
    if (count > vote.winner_votes) {
      vote.winner_key = key;
      vote.winner_votes = count;
    }
  }
  for (const SegmentVote& segment : segments) {
    for (const ProductScore& score : segment.ranking) {
      if (score.key == vote.winner_key) {
        vote.winner_name = score.name;
      }
    }
  }
  vote.segments_evaluated = static_cast<long long>(segments.size());
  // The rounded ratio is what gets compared with the limit. With the default 0.67, 3 votes of 4
  // give 0.75 and pass, while 2 of 3 give 0.667 and do not.
  vote.consensus_ratio = numbers::round_decimals(
      static_cast<double>(vote.winner_votes) / static_cast<double>(vote.segments_evaluated), 3);
  const SegmentVote& first = segments.front();
  vote.single_segment_strong =
      vote.segments_evaluated == 1 &&
      first.ranking.front().score >= settings.single_segment_strong_score &&
      first.margin >= settings.single_segment_strong_margin &&
      first.ranking.front().strong_hits >= settings.single_segment_strong_hits;
  // Both the segments evaluated and the winner's own votes must reach the minimum, so many
  // segments with a single accepted vote confirm nothing.
  const bool consensus = vote.segments_evaluated >= settings.minimum_consensus_segments &&
                         vote.winner_votes >= settings.minimum_consensus_segments &&
                         vote.consensus_ratio >= settings.minimum_consensus_ratio;
  vote.confirmed = vote.single_segment_strong || consensus;

  long long winner_score = 0;
  long long other_best = 0;
  for (const auto& [key, score] : tallies.aggregate_scores.items) {
    if (key == vote.winner_key) {
      winner_score = score;
    } else {
      other_best = std::max(other_best, score);
    }
  }
  // Without confirmation the status is "conflict" when at least two products received votes, and
  // "pending" when one or none did.
  vote.report = Json{
      {"schema_version", 1},
      {"status",
       vote.confirmed ? "confirmed" : (tallies.votes.items.size() > 1 ? "conflict" : "pending")},
      {"segments_evaluated", vote.segments_evaluated},
      {"votes", tally_json(tallies.votes)},
      {"aggregate_scores", tally_json(tallies.aggregate_scores)},
      {"winning_key", vote.winner_key},
      {"winning_votes", vote.winner_votes},
      {"consensus_ratio", vote.consensus_ratio},
      {"single_segment_strong", vote.single_segment_strong},
      {"per_segment", std::move(tallies.per_segment)},
  };
  if (vote.confirmed) {
    // The winner's share against its strongest single rival, not against all others together: 60
    // for the winner and rivals with 20 and 15 give 60 / 80 = 0.75. Without a rival it is 1.0 for
    // a positive score. The lower bound of 1 prevents a division by zero.
    const double confidence =
        numbers::round_decimals(static_cast<double>(winner_score) /
                                    static_cast<double>(std::max<long long>(
                                        1, winner_score + std::max<long long>(0, other_best))),
                                3);
    vote.lock = Json{
        {"key", vote.winner_key},
        {"name", vote.winner_name},
        {"source", vote.single_segment_strong ? SOURCE_SINGLE_SEGMENT_STRONG : SOURCE_CONSENSUS},
        {"confidence", confidence},
        {"approval_safe", true},
        {"score", winner_score},
        {"evidence",
         top_terms(tallies.aggregate_evidence[vote.winner_key].items, kLockEvidenceTerms)},
        {"segments_evaluated", vote.segments_evaluated},
        {"winning_segments", vote.winner_votes},
        {"consensus_ratio", vote.consensus_ratio}};
  }
  return vote;
}

// Returns the session's lock, voting for one when none exists. Nullopt means either that no
// transcript named a product, in which case nothing is written, or that the vote was not
// confirmed, in which case the report is.
std::optional<Json> resolve_session_product(const fs::path& session_dir, const fs::path& transcript,
                                            const Json& config, const logging::Logger& logger) {
  if (auto existing = read_locked_product(session_dir, config)) {
    logger->info("沿用整场产品锁：{}", json_text::as_text((*existing)["name"]));
    return existing;
  }
  const VoteSettings settings = vote_settings(config);
  std::vector<SegmentVote> segments = gather_segment_votes(transcript, config);
  if (segments.empty()) {
    return std::nullopt;
  }
  // Scoring and voting run before the session lock is taken, so reading many transcripts does not
  // hold up others waiting for it.
  ProductVote vote = decide_product_vote(std::move(segments), settings);
  vote.report["updated_at"] = time_text::local_iso_now();

  const instance_lock::SessionLock lock(session_dir);
  // A confirmation or another worker may have locked the session while this vote read the
  // transcripts: that lock stands, and its report is not replaced by this vote's.
  if (auto existing = read_locked_product(session_dir, config)) {
    logger->info("沿用整场产品锁：{}", json_text::as_text((*existing)["name"]));
    return existing;
  }
  // The report is stored for unconfirmed votes as well, so the review file shows why the session
  // has no lock yet.
  utils::write_json(session_product_review_path(session_dir), vote.report);
  if (!vote.confirmed) {
    logger->info("产品尚未安全确认：候选={} | 分段={} | 票数={} | 共识={:.0f}%", vote.winner_name,
                 vote.segments_evaluated, vote.winner_votes, vote.consensus_ratio * 100);
    return std::nullopt;
  }
  const Json record = write_lock_locked(session_dir, vote.lock);
  logger->info("已锁定整场主产品：{} | 已参考{}个分段 | 证据={}", vote.winner_name,
               vote.segments_evaluated, json_text::dump_spaced(vote.lock["evidence"]));
  return record;
}

// Locks the session from one model answer, but only if the configuration allows it and no lock
// exists. The record gets a fixed confidence of 0.7 and `approval_safe` false, unlike a confirmed
// vote, and the review report is left alone.
std::optional<Json> lock_from_model_result(const fs::path& session_dir, const Json& analysis,
                                           const Json& config, const logging::Logger& logger) {
  if (auto existing = read_locked_product(session_dir, config)) {
    return existing;
  }
  if (!flag_set(
          member_or_null(classification_settings(config), "allow_single_segment_model_lock"))) {
    logger->info("关键词证据不足，暂不使用单个分段的大模型结果锁定整场产品");
    return std::nullopt;
  }
  const auto product = normalize_product(member_or_null(analysis, "product_key"),
                                         member_or_null(analysis, "product_name"), config);
  if (!product) {
    return std::nullopt;
  }
  const instance_lock::SessionLock lock(session_dir);
  // Repeats the first check under the lock, since another lock may have been written in between;
  // that one wins over the model's answer.
  if (auto existing = read_locked_product(session_dir, config)) {
    return existing;
  }
  Json record = write_lock_locked(session_dir, Json{{"key", product->key},
                                                    {"name", product->name},
                                                    {"source", SOURCE_FIRST_MODEL_RESULT},
                                                    {"confidence", 0.7},
                                                    {"approval_safe", false}});
  logger->info("根据首个有效模型结果锁定整场产品：{}", product->name);
  return record;
}

// Copies the locked product over the one in the analysis and rewrites the analysis file. Without a
// product the analysis is returned unchanged and the file is not touched.
Json apply_product_to_analysis(const Json& analysis, const fs::path& analysis_path,
                               const std::optional<Json>& product) {
  if (!product) {
    return analysis;
  }
  Json updated = analysis;
  updated["product_key"] = member_or_null(*product, "key");
  updated["product_name"] = member_or_null(*product, "name");
  const Json& confidence = member_or_null(*product, "confidence");
  updated["product_resolution"] =
      Json{{"mode", "session_lock"},
           {"source", member_or_null(*product, "source")},
           {"confidence", confidence.is_number() ? confidence.get<double>() : 0.0},
           {"approval_safe", flag_set(member_or_null(*product, "approval_safe"))}};
  utils::write_json(analysis_path, updated);
  return updated;
}

// Stores a manual choice and returns the lock record. A non-empty key must be in the product
// catalogue, and `name` is then ignored; an empty key makes a custom product out of `name`. An
// unknown key, a refused custom name or a missing session file throws before anything is written.
Json set_manual_product_override(const fs::path& session_dir, const Json& key, const Json& config,
                                 const Json& name) {
  const fs::path session_file = session_dir / session_layout::kSessionFileName;
  std::error_code error;
  if (!fs::exists(session_file, error)) {
    throw ProductClassifierError("会话文件不存在：" + session_file.string());
  }
  const std::string wanted_key = trimmed_text(key);
  std::optional<product::Product> product;
  if (!wanted_key.empty()) {
    const Json view = product_catalog(config);
    if (const auto entry = view.find(wanted_key); entry != view.end()) {
      product = product::Product{wanted_key, (*entry)["display_name"].get<std::string>()};
    }
  } else {
    try {
      product = product::build_custom_product(name);
    } catch (const product::CustomProductError& failure) {
      throw ProductClassifierError(failure.what());
    }
  }
  if (!product) {
    throw ProductClassifierError("未知产品：" + wanted_key);
  }

  Json lock_record_written;
  {
    const instance_lock::SessionLock lock(session_dir);
    // Read under the lock so that the rewrite below starts from the current content and keeps the
    // other fields of session.json.
    Json session = utils::read_json(session_file);
    if (!session.is_object()) {
      throw ProductClassifierError("session.json 根节点不是对象");
    }
    const Json& current = member_or_null(session, session_layout::kProductOverrideKey);
    if (current.is_object() && source_of(current, "") == SOURCE_MANUAL_OVERRIDE &&
        trimmed_text(member_or_null(current, "key")) == product->key &&
        json_text::as_text(member_or_null(current, "name")) == product->name) {
      // Repeating the same choice changes nothing: with override and lock file both agreeing, the
      // stored record is returned without new timestamps, filter run or announcement. If only the
      // override agrees, the files are written again, which restores a missing or differing lock
      // file.
      const auto stored = read_object(session_product_path(session_dir));
      if (stored && flag_set(stored->value("locked", Json(true))) && is_manual_lock(*stored) &&
          json_text::as_text(member_or_null(*stored, "key")) == product->key &&
          json_text::as_text(member_or_null(*stored, "name")) == product->name) {
        return *stored;
      }
    }
    const std::string now = time_text::local_iso_now();
    session[session_layout::kProductOverrideKey] = Json{{"key", product->key},
                                                        {"name", product->name},
                                                        {"source", SOURCE_MANUAL_OVERRIDE},
                                                        {"updated_at", now}};
    // The override goes first because read_locked_product looks there first: if a later write
    // fails, the choice is already in force.
    utils::write_json(session_file, session);
    lock_record_written = write_lock_locked(session_dir, manual_lock_from(*product));
    utils::write_json(session_product_review_path(session_dir),
                      Json{{"schema_version", 1},
                           {"status", "confirmed"},
                           {"source", SOURCE_MANUAL_OVERRIDE},
                           {"winning_key", product->key},
                           {"winning_name", product->name},
                           {"updated_at", now}});
  }
  // Runs after the block above has released the session lock, and uses the record just written.
  product_filter::evaluate_product_filter(session_dir, lock_record_written, config);
  // write_lock_locked announced the new lock before the filter ran; this second announcement
  // follows the filter's evaluation.
  tree_changes::announce_session_change(session_dir);
  return lock_record_written;
}

}  // namespace vosketra::product_classifier
