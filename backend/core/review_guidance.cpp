// The review recommendation: a weighted blend of the scores the analysis, the independent
// candidate review and the opening review already stored, with penalties and caps for risk.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/numbers.hpp"
#include "core/publisher.hpp"
#include "core/review.hpp"
#include "core/text.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

using Score = std::optional<int>;

constexpr std::string_view kDisclaimer = "AI评分仅用于审核排序，不代表购买转化保证。";
constexpr int kDefaultMinimumScore = 75;
constexpr std::size_t kMaximumListed = 5;
constexpr std::size_t kMaximumRiskFlags = 8;
constexpr std::size_t kRiskFlagCharacters = 80;
constexpr std::size_t kReasonCharacters = 300;
constexpr std::string_view kBlockingRiskWords[] = {"违法", "虚假",       "禁用",
                                                   "严重", "商品不一致", "价格矛盾"};

// Lets lookups be chained without null checks: a missing member gives the shared null, which
// `guidance_score` reads as no score.
const Json& value_of(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = json_text::member(object, key);
  return found == nullptr ? kNull : *found;
}

std::string lowered(const Json& value) {
  return text::to_lower(text::trim(json_text::as_text(value)));
}

// A value outside 0 to 100 or of a wrong type is passed over like a missing one, but a stored 0 is
// a real score and ends the search.
Score first_score(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (Score score = guidance_score(*value)) {
      return score;
    }
  }
  return std::nullopt;
}

int round_whole(double value) { return static_cast<int>(numbers::round_half_even(value)); }

// The weighted mean of the values present, their weights renormalised.
Score weighted(std::initializer_list<std::pair<Score, double>> parts) {
  double sum = 0.0;
  double weights = 0.0;
  for (const auto& [value, weight] : parts) {
    // A missing value stays out of both sums, so it does not pull the mean towards zero. Content
    // 80, product 90 and evidence 70 without a hook give 52 / 0.65 = 80.
    if (value) {
      sum += *value * weight;
      weights += weight;
    }
  }
  if (weights <= 0.0) {
    return std::nullopt;
  }
  return round_whole(sum / weights);
}

Json score_json(const Score& score) { return score ? Json(*score) : Json(nullptr); }

Json list_json(const std::vector<std::string>& items, std::size_t limit) {
  Json list = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    list.push_back(items[i]);
  }
  return list;
}

int minimum_score(const Json& config) {
  const Json& value = value_of(json_text::object_or_empty(config, "analysis"), "minimum_score");
  const std::optional<std::int64_t> whole = numbers::to_int_truncated(value);
  const std::int64_t minimum = whole.value_or(kDefaultMinimumScore);
  // Clamped while still 64-bit, so the narrowing cast cannot overflow; 250 becomes 100 and -5
  // becomes 0.
  return static_cast<int>(std::clamp<std::int64_t>(minimum, 0, 100));
}

std::vector<std::string> risk_flags(const Json& clip_record) {
  std::vector<std::string> flags;
  const Json& stored = value_of(clip_record, "risk_flags");
  if (!stored.is_array()) {
    return flags;
  }
  for (const Json& item : stored) {
    std::string flag = text::trim(json_text::as_text(item));
    if (!flag.empty()) {
      flags.push_back(text::cut(flag, kRiskFlagCharacters));
    }
    if (flags.size() == kMaximumRiskFlags) {
      break;
    }
  }
  return flags;
}

// The quality report beside the final record; an unreadable one counts as absent.
Json quality_report(const fs::path& final_record) {
  try {
    Json report = json_text::read_file(publisher::qc_report_for_metadata(final_record));
    if (report.is_object()) {
      return report;
    }
  } catch (const std::exception&) {
  }
  return Json::object();
}

// The first matching test wins, so the order ranks the outcomes: a missing score comes before even
// a hard block, and a needed check outranks a high score. The last return serves scores that reach
// the minimum but not the recommendation threshold, such as 77 with a minimum of 75.
std::pair<std::string_view, std::string_view> level_and_label(bool scored, bool hard_block,
                                                              bool needs_review, bool priority,
                                                              bool recommended) {
  if (!scored) {
    return {"unscored", "暂无评分"};
  }
  if (hard_block) {
    return {"not_recommended", "不建议采用"};
  }
  if (needs_review) {
    return {"needs_review", "重点核对"};
  }
  if (priority) {
    return {"priority", "优先审核"};
  }
  if (recommended) {
    return {"recommended", "建议保留"};
  }
  return {"needs_review", "重点核对"};
}

}  // namespace

// Reads a score stored as integer, decimal or digit text and accepts it only from 0 to 100 after
// truncation: 85.9 gives 85 and "+85" gives 85, while "85.5", booleans and 101 give nothing.
// Out-of-range values are dropped, not clamped, so 1000 cannot pass for a perfect score.
std::optional<int> guidance_score(const Json& value) {
  std::optional<std::int64_t> whole;
  if (value.is_number_integer()) {
    // Capping at 101 before the cast stops a huge unsigned value from turning negative, and still
    // leaves it outside the range test below.
    whole =
        value.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 101))
            : value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a non-finite or too large double to an integer is undefined, hence the bounds before
    // the cast.
    if (std::isfinite(number) && std::fabs(number) < 1e15) {
      whole = static_cast<std::int64_t>(std::trunc(number));
    }
  } else if (value.is_string()) {
    std::string digits = text::trim(value.get<std::string>());
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.erase(0, 1);
    }
    if (text::is_ascii_digits(digits) && !digits.empty()) {
      // Anything longer than three digits (leading zeros aside) is out of range anyway.
      const std::size_t significant = digits.find_first_not_of('0');
      const std::string kept = significant == std::string::npos ? "0" : digits.substr(significant);
      // At most three digits reach `strtoll`; a longer number becomes 1000, which fails the range
      // test. "0085" is read as 85.
      whole = kept.size() > 3 ? 1000 : std::strtoll(kept.c_str(), nullptr, 10);
      if (negative) {
        whole = -*whole;
      }
    }
  }
  if (!whole || *whole < 0 || *whole > 100) {
    return std::nullopt;
  }
  return static_cast<int>(*whole);
}

// Gathers scores from the clip record and the quality report, blends them into one recommendation,
// lowers it for risk and picks the label from the lowered figure. The order matters: penalties
// come before caps, and the label tests come after the last cap. Missing scores do not fail the
// call; they appear as null in the result.
Json candidate_guidance(const fs::path& final_record, const Json& clip_record, const Json& config) {
  const Score primary = guidance_score(value_of(clip_record, "score"));
  const Json& independent_review = json_text::object_or_empty(clip_record, "independent_review");
  const Score independent = guidance_score(value_of(independent_review, "score"));
  const std::string independent_status = lowered(value_of(independent_review, "status"));

  const Json& provenance = json_text::object_or_empty(clip_record, "selection_provenance");
  const std::string ranker = lowered(value_of(provenance, "ranker"));
  // Either the stored flag or one of the two ranker names marks a fallback; the flag must be a
  // real true, not text.
  const bool fallback = value_of(provenance, "fallback") == Json(true) ||
                        ranker == "local_fallback" || ranker == "fallback_global_ranker";
  const Json& distinct = value_of(provenance, "independent_review_provider_distinct");
  const bool independence_uncertain = distinct == Json(false);

  const Json report = quality_report(final_record);
  const std::string report_status = lowered(value_of(report, "status"));
  const Json& opening = json_text::object_or_empty(report, "opening_review");
  const Score opening_score = guidance_score(value_of(opening, "opening_score"));
  const std::string decision = lowered(value_of(opening, "decision"));

  Score content = primary;
  if (primary && independent) {
    // The stricter of the two opinions counts: 90 and 70 give 70. With one score only, that one is
    // used.
    content = std::min(*primary, *independent);
  } else if (independent) {
    content = independent;
  }
  // `opening_score` stands in here and again for the audiovisual value, so one number can enter
  // both the business and the technical part.
  const Score hook = first_score(
      {&value_of(opening, "commercial_hook_score"), &value_of(opening, "opening_score")});
  const Score product = first_score({&value_of(opening, "product_consistency"),
                                     &value_of(independent_review, "product_consistency")});
  const Score evidence = first_score(
      {&value_of(independent_review, "evidence_score"), &value_of(clip_record, "evidence_score")});
  const Score audiovisual =
      first_score({&value_of(opening, "audiovisual_quality"), &value_of(opening, "opening_score")});
  const Score coherence = first_score({&value_of(independent_review, "coherence_score"),
                                       &value_of(clip_record, "coherence_score")});
  const Score duplicate = guidance_score(value_of(clip_record, "duplicate_score"));
  const Score compliance = first_score({&value_of(opening, "compliance_risk"),
                                        &value_of(independent_review, "compliance_risk"),
                                        &value_of(clip_record, "compliance_risk")});
  const bool multimodal =
      opening_score.has_value() &&
      (decision == "pass" || decision == "reject" || decision == "manual_review");

  // Content 80, hook 90, product 88 and evidence 70 give 83.2, so 83. Audiovisual 70 and subtitles
  // 90 give 76, and the blend 83 * 0.75 + 76 * 0.25 = 81.25 becomes 81.
  const Score business =
      weighted({{content, 0.35}, {hook, 0.35}, {product, 0.15}, {evidence, 0.15}});
  const Score technical = weighted(
      {{audiovisual, 0.7}, {guidance_score(value_of(opening, "subtitle_readability")), 0.3}});
  Score recommendation = weighted({{business, 0.75}, {technical, 0.25}});
  const int minimum = minimum_score(config);
  const std::vector<std::string> flags = risk_flags(clip_record);

  std::vector<std::string> strengths;
  if (hook && *hook >= 85) {
    strengths.emplace_back("前5秒钩子突出");
  }
  if (content && *content >= 85) {
    strengths.emplace_back("主选与复审认可内容质量");
  }
  if (product && *product >= 85) {
    strengths.emplace_back("商品信息一致");
  }

  // The push order decides what is shown: up to six entries can collect here, and the output keeps
  // the first five.
  std::vector<std::string> deductions;
  if (primary && independent && std::abs(*primary - *independent) >= 20) {
    deductions.emplace_back("主选与独立复核评分差异较大");
  }
  if (hook && *hook < 70) {
    deductions.emplace_back("前5秒商业钩子偏弱");
  }
  if (decision == "manual_review") {
    deductions.emplace_back("多模态证据不足，需人工核对");
  } else if (!multimodal) {
    deductions.emplace_back("未进入多模态Top N，视听与前5秒待人工核对");
  }
  if (!flags.empty()) {
    deductions.emplace_back("存在模型标记的风险项");
  }
  if (fallback) {
    deductions.emplace_back("主选使用了降级结果，必须人工核对");
  }
  if (independence_uncertain) {
    deductions.emplace_back("主选与复审实际由同一模型供应方完成");
  }

  std::string joined_flags;
  // The space between flags keeps a blocking word from forming across the end of one flag and the
  // start of the next.
  for (const std::string& flag : flags) {
    joined_flags += (joined_flags.empty() ? "" : " ") + flag;
  }
  // Any one of these is enough to block. Compliance is a risk figure, so high values are bad,
  // unlike the quality scores.
  bool hard_block = independent_status == "reject" || decision == "reject" ||
                    report_status == "failed" || (compliance && *compliance >= 70);
  for (std::string_view word : kBlockingRiskWords) {
    hard_block = hard_block || joined_flags.find(word) != std::string::npos;
  }

  if (recommendation) {
    // Penalties are taken before the caps and stop at zero. From 81, a compliance risk of 40 takes
    // 14 and a duplicate score of 20 takes 3, leaving 64.
    if (compliance) {
      recommendation = std::max(0, *recommendation - round_whole(*compliance * 0.35));
    }
    if (duplicate) {
      recommendation = std::max(0, *recommendation - round_whole(*duplicate * 0.15));
    }
    // `min` only lowers: a blocked clip at 64 drops to 39, one at 30 stays. The middle cap of 59
    // covers compliance risks from 50 to 69, since 70 already blocks, and product scores below 50.
    if (hard_block) {
      recommendation = std::min(*recommendation, 39);
    } else if ((compliance && *compliance >= 50) || (product && *product < 50)) {
      recommendation = std::min(*recommendation, 59);
    }
  }

  Json sources = Json::array();
  if (primary) {
    sources.push_back("主选模型");
  }
  if (independent) {
    sources.push_back("独立复核模型");
  }
  if (opening_score) {
    sources.push_back("前5秒多模态");
  }
  if (duplicate) {
    sources.push_back("本地规则");
  }

  std::vector<int> confidence_parts;
  if (const Score opening_confidence = guidance_score(value_of(opening, "confidence"))) {
    confidence_parts.push_back(*opening_confidence);
  }
  // Agreement can be judged only with both scores. Each point of difference costs 3, so 90 and 80
  // give 70; with a multimodal check and an opening confidence of 90 the mean is (90 + 80 + 70) /
  // 3 = 80.
  if (primary && independent) {
    confidence_parts.push_back(multimodal ? 80 : 60);
    confidence_parts.push_back(std::max(0, 100 - 3 * std::abs(*primary - *independent)));
  }
  int confidence = 35;
  if (!confidence_parts.empty()) {
    double sum = 0.0;
    for (int part : confidence_parts) {
      sum += part;
    }
    confidence = round_whole(sum / static_cast<double>(confidence_parts.size()));
  }
  // Both limits sit under the thresholds below: confidence 55 misses the 70 that priority needs,
  // and score 79 misses the 80 that a recommendation needs, so the figures agree with the forced
  // check.
  if (fallback || independence_uncertain) {
    confidence = std::min(confidence, 55);
    if (recommendation) {
      recommendation = std::min(*recommendation, 79);
    }
  }

  // Compares the score after all penalties and caps, so a blend of 81 lowered to 64 falls under a
  // minimum of 75.
  const bool needs_review = fallback || independence_uncertain || decision == "manual_review" ||
                            (recommendation && *recommendation < minimum);
  const bool priority = multimodal && hook && *hook >= 80 && recommendation &&
                        *recommendation >= 90 && confidence >= 70;
  // The configured minimum can raise the bar but not lower it: 60 still demands 80, while 90
  // demands 90.
  const bool recommended = recommendation && *recommendation >= std::max(minimum, 80);
  const auto [level, label] =
      level_and_label(recommendation.has_value(), hard_block, needs_review, priority, recommended);

  std::string reason = text::trim(json_text::as_text(value_of(independent_review, "reason")));
  if (reason.empty()) {
    reason = text::trim(json_text::as_text(value_of(clip_record, "reason")));
  }

  Json guidance = Json::object();
  guidance["schema_version"] = 2;
  guidance["score"] = score_json(recommendation);
  guidance["level"] = level;
  guidance["label"] = label;
  guidance["primary_score"] = score_json(primary);
  guidance["independent_score"] = score_json(independent);
  guidance["opening_score"] = score_json(opening_score);
  guidance["business_score"] = score_json(business);
  guidance["technical_score"] = score_json(technical);
  guidance["confidence"] = confidence;
  guidance["multimodal_checked"] = multimodal;
  guidance["fallback_selection"] = fallback;
  // A non-boolean value is shown as null, so unknown stays distinct from a stored false.
  guidance["independent_provider_distinct"] = distinct.is_boolean() ? distinct : Json(nullptr);
  guidance["dimensions"] = {{"content_quality", score_json(content)},
                            {"opening_hook", score_json(hook)},
                            {"product_consistency", score_json(product)},
                            {"evidence_completeness", score_json(evidence)},
                            {"audiovisual_quality", score_json(audiovisual)},
                            {"coherence", score_json(coherence)},
                            {"duplicate_score", score_json(duplicate)},
                            {"compliance_risk", score_json(compliance)}};
  guidance["score_sources"] = sources;
  guidance["strengths"] = list_json(strengths, kMaximumListed);
  guidance["deductions"] = list_json(deductions, kMaximumListed);
  guidance["risk_flags"] = list_json(flags, kMaximumRiskFlags);
  guidance["reason"] = text::cut(reason, kReasonCharacters);
  guidance["disclaimer"] = kDisclaimer;
  return guidance;
}

}  // namespace vosketra::review
