// The review recommendation: a weighted blend of the scores the analysis, the independent
// candidate review and the opening review already stored, with penalties and caps for risk.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "review/publisher.hpp"
#include "review/review.hpp"
#include "review/review_guidance.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisclaimer = "AI评分仅用于审核排序，不代表购买转化保证。";
constexpr int kDefaultMinimumScore = 75;
constexpr std::size_t kMaximumListed = 5;
constexpr std::size_t kMaximumRiskFlags = 8;
constexpr std::size_t kRiskFlagCharacters = 80;
constexpr std::size_t kReasonCharacters = 300;
// Must match the number of `add` calls in candidate_guidance_from, and kDimensionMembers its
// dimension pairs, so that one reservation holds each object without regrowth.
constexpr std::size_t kGuidanceMembers = 20;
constexpr std::size_t kDimensionMembers = 8;
constexpr std::string_view kBlockingRiskWords[] = {"违法", "虚假",       "禁用",
                                                   "严重", "商品不一致", "价格矛盾"};

// Returns a reference into `object`, or to one shared null when the key is absent, so lookups can
// be chained without checks. The result must not outlive `object`.
const Json& value_of(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = json_text::member(object, key);
  return found == nullptr ? kNull : *found;
}

std::string lowered(const Json& value) {
  return text::to_lower(text::trim(json_text::as_text(value)));
}

// The order of the list is the order of preference. An unusable value, such as 140 or plain words,
// is passed over like a missing one, while a stored 0 is a real score and ends the search.
Score first_score(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (Score score = guidance_score(*value)) {
      return score;
    }
  }
  return std::nullopt;
}

// Halves go to the even neighbour: 82.5 becomes 82 and 83.5 becomes 84.
int round_whole(double value) { return static_cast<int>(numbers::round_half_even(value)); }

// The weighted mean of the values present, their weights renormalised.
Score weighted(std::initializer_list<std::pair<Score, double>> parts) {
  // With content 80 at 0.35, hook 90 at 0.35 and the other two absent, the sum is 59.5 over
  // weights of 0.7, giving 85. A missing score therefore neither raises nor lowers the mean.
  double sum = 0.0;
  double weights = 0.0;
  for (const auto& [value, weight] : parts) {
    if (value) {
      sum += *value * weight;
      weights += weight;
    }
  }
  // With no value present there is no mean; returning here also keeps the division below from
  // dividing by zero.
  if (weights <= 0.0) {
    return std::nullopt;
  }
  return round_whole(sum / weights);
}

// An absent score is written as null, so a reader can tell it from a score of 0.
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
  // Clamped while still 64 bits wide, so a huge configured number becomes 100 before the cast to
  // int can distort it.
  return static_cast<int>(std::clamp<std::int64_t>(minimum, 0, 100));
}

// Blank entries do not count towards the limit of eight. The decision reads this same shortened
// list, so the limits also bound the text that hard_blocked searches.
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

}  // namespace

// The quality report beside the final record; an unreadable one counts as absent.
Json read_quality_report(const fs::path& final_record) {
  const fs::path path = publisher::qc_report_for_metadata(final_record);
  std::error_code missing;
  // Most clips have none; failing to open it costs a thrown error per clip of a season.
  if (!fs::is_regular_file(path, missing)) {
    return Json::object();
  }
  // The file can still vanish or hold malformed JSON after the check above. Both cases, and a
  // report that is not an object, end in the empty object below, so one bad report cannot stop a
  // listing.
  try {
    Json report = json_text::read_file(path);
    if (report.is_object()) {
      return report;
    }
  } catch (const std::exception&) {
  }
  return Json::object();
}

namespace {

// The order of the tests is the precedence: a hard block outranks a need for review, which
// outranks both favourable levels. Without any score the result is `unscored`, even when a hard
// block is set.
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
  // Reached by a score that meets the configured minimum but not the bar for `recommended`, such
  // as 77 with a minimum of 75.
  return {"needs_review", "重点核对"};
}

}  // namespace

// Turns a stored value into a whole score from 0 to 100, or nullopt. Numbers are truncated towards
// zero, so 100.9 counts as 100; text must be whole digits with at most one sign; booleans, null
// and containers give nullopt.
std::optional<int> guidance_score(const Json& value) {
  std::optional<std::int64_t> whole;
  if (value.is_number_integer()) {
    // An unsigned value above the signed range would turn negative in the cast. Cutting it to 101
    // first keeps it out of range, so the final check refuses it.
    whole =
        value.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 101))
            : value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting NaN, infinity or a double beyond the 64-bit range to an integer is undefined, so
    // such values are dropped before the cast.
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
      // "007" becomes "7" and "000" becomes "0", so leading zeros do not push a valid score over
      // the three-digit limit.
      const std::string kept = significant == std::string::npos ? "0" : digits.substr(significant);
      // 1000 merely stands for "too large"; the range check below refuses it, with or without a
      // minus sign, and strtoll never sees an overlong number.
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

// Collects everything decide_guidance needs from the clip record, the quality report and the
// configuration, so the decision itself touches no JSON. Missing sections read as empty objects,
// and their scores become nullopt.
GuidanceInputs gather_guidance_inputs(const Json& clip_record, const Json& quality_report,
                                      const Json& config) {
  const Json& independent_review = json_text::object_or_empty(clip_record, "independent_review");
  const Json& provenance = json_text::object_or_empty(clip_record, "selection_provenance");
  const Json& opening = json_text::object_or_empty(quality_report, "opening_review");
  const std::string ranker = lowered(value_of(provenance, "ranker"));
  const Json& distinct = value_of(provenance, "independent_review_provider_distinct");

  GuidanceInputs inputs;
  inputs.primary = guidance_score(value_of(clip_record, "score"));
  inputs.independent = guidance_score(value_of(independent_review, "score"));
  inputs.independent_status = lowered(value_of(independent_review, "status"));
  // Only a stored boolean true sets the flag directly; the text "true" does not. Either of the two
  // ranker names marks a fallback as well.
  inputs.fallback = value_of(provenance, "fallback") == Json(true) || ranker == "local_fallback" ||
                    ranker == "fallback_global_ranker";
  // Anything but a boolean leaves the field untouched: unknown is kept apart from a recorded
  // false, which alone lowers the recommendation later.
  if (distinct.is_boolean()) {
    inputs.provider_distinct = distinct.get<bool>();
  }
  inputs.report_status = lowered(value_of(quality_report, "status"));
  inputs.opening_score = guidance_score(value_of(opening, "opening_score"));
  inputs.opening_decision = lowered(value_of(opening, "decision"));
  inputs.opening_confidence = guidance_score(value_of(opening, "confidence"));
  inputs.subtitle_readability = guidance_score(value_of(opening, "subtitle_readability"));
  // The general opening score stands in for a missing hook score and, further down, for missing
  // audiovisual quality. One opening score can thus feed both the business and the technical mean.
  inputs.hook = first_score(
      {&value_of(opening, "commercial_hook_score"), &value_of(opening, "opening_score")});
  inputs.product = first_score({&value_of(opening, "product_consistency"),
                                &value_of(independent_review, "product_consistency")});
  inputs.evidence = first_score(
      {&value_of(independent_review, "evidence_score"), &value_of(clip_record, "evidence_score")});
  inputs.audiovisual =
      first_score({&value_of(opening, "audiovisual_quality"), &value_of(opening, "opening_score")});
  inputs.coherence = first_score({&value_of(independent_review, "coherence_score"),
                                  &value_of(clip_record, "coherence_score")});
  inputs.duplicate = guidance_score(value_of(clip_record, "duplicate_score"));
  // The first usable source decides, not the highest: an opening review's risk of 10 is taken even
  // if the independent review stored 30.
  inputs.compliance = first_score({&value_of(opening, "compliance_risk"),
                                   &value_of(independent_review, "compliance_risk"),
                                   &value_of(clip_record, "compliance_risk")});
  inputs.risk_flags = risk_flags(clip_record);
  inputs.minimum_score = minimum_score(config);
  return inputs;
}

namespace {

std::vector<std::string> strengths(const GuidanceInputs& in, const Score& content) {
  std::vector<std::string> found;
  if (in.hook && *in.hook >= 85) {
    found.emplace_back("前5秒钩子突出");
  }
  // `content` is the lower of the two reviewers' scores when both exist, so reaching 85 then means
  // that both did.
  if (content && *content >= 85) {
    found.emplace_back("主选与复审认可内容质量");
  }
  if (in.product && *in.product >= 85) {
    found.emplace_back("商品信息一致");
  }
  return found;
}

// The order matters: six entries are possible, but the guidance lists five, so the last ones added
// are the first to be left out.
std::vector<std::string> deductions(const GuidanceInputs& in, bool multimodal) {
  std::vector<std::string> found;
  if (in.primary && in.independent && std::abs(*in.primary - *in.independent) >= 20) {
    found.emplace_back("主选与独立复核评分差异较大");
  }
  if (in.hook && *in.hook < 70) {
    found.emplace_back("前5秒商业钩子偏弱");
  }
  if (in.opening_decision == "manual_review") {
    found.emplace_back("多模态证据不足，需人工核对");
  } else if (!multimodal) {
    // Also reached when a decision such as `pass` is stored without an opening score, because
    // `multimodal` needs both.
    found.emplace_back("未进入多模态Top N，视听与前5秒待人工核对");
  }
  if (!in.risk_flags.empty()) {
    found.emplace_back("存在模型标记的风险项");
  }
  if (in.fallback) {
    found.emplace_back("主选使用了降级结果，必须人工核对");
  }
  // Comparing the optional with false matches only a recorded false; an unknown provider relation
  // adds no deduction.
  if (in.provider_distinct == false) {
    found.emplace_back("主选与复审实际由同一模型供应方完成");
  }
  return found;
}

// A rejection, a failed check, a high compliance risk or a blocking word among the flags.
bool hard_blocked(const GuidanceInputs& in) {
  std::string joined_flags;
  for (const std::string& flag : in.risk_flags) {
    // The blank between flags keeps a blocking word from being matched across the end of one flag
    // and the start of the next.
    joined_flags += (joined_flags.empty() ? "" : " ") + flag;
  }
  bool blocked = in.independent_status == "reject" || in.opening_decision == "reject" ||
                 in.report_status == "failed" || (in.compliance && *in.compliance >= 70);
  for (std::string_view word : kBlockingRiskWords) {
    // A word inside a longer flag is enough: 涉嫌虚假宣传 blocks through 虚假.
    blocked = blocked || joined_flags.find(word) != std::string::npos;
  }
  return blocked;
}

// The recommendation after the risk penalties and caps (before the fallback cap).
Score penalised(Score recommendation, const GuidanceInputs& in, bool hard_block) {
  if (!recommendation) {
    return recommendation;
  }
  // Higher compliance and duplicate values mean more risk. From 88, a compliance risk of 60 takes
  // 21 and a duplicate score of 20 takes 3, leaving 64; the cap for compliance from 50 upwards
  // then brings it to 59.
  if (in.compliance) {
    recommendation = std::max(0, *recommendation - round_whole(*in.compliance * 0.35));
  }
  if (in.duplicate) {
    recommendation = std::max(0, *recommendation - round_whole(*in.duplicate * 0.15));
  }
  // The caps come after the subtractions and only ever lower the score, so a blocked clip ends at
  // 39 or less.
  if (hard_block) {
    recommendation = std::min(*recommendation, 39);
  } else if ((in.compliance && *in.compliance >= 50) || (in.product && *in.product < 50)) {
    recommendation = std::min(*recommendation, 59);
  }
  return recommendation;
}

std::vector<std::string> score_sources(const GuidanceInputs& in) {
  std::vector<std::string> sources;
  if (in.primary) {
    sources.emplace_back("主选模型");
  }
  if (in.independent) {
    sources.emplace_back("独立复核模型");
  }
  if (in.opening_score) {
    sources.emplace_back("前5秒多模态");
  }
  // Listed whenever a duplicate score exists, even 0, since its presence is what is tested.
  if (in.duplicate) {
    sources.emplace_back("本地规则");
  }
  return sources;
}

// Averages the opening review's own confidence with two parts that need both reviewers: a base of
// 80 or 60, and their agreement. Confidence 90, scores 85 and 80 and a multimodal check give 90,
// 80 and 85, so 85.
int confidence_of(const GuidanceInputs& in, bool multimodal) {
  std::vector<int> parts;
  if (in.opening_confidence) {
    parts.push_back(*in.opening_confidence);
  }
  if (in.primary && in.independent) {
    parts.push_back(multimodal ? 80 : 60);
    // Each point of difference costs three, so a gap of 34 or more leaves 0.
    parts.push_back(std::max(0, 100 - 3 * std::abs(*in.primary - *in.independent)));
  }
  // One reviewer's score alone says nothing about agreement; without an opening confidence the
  // result is this low fixed value.
  if (parts.empty()) {
    return 35;
  }
  double sum = 0.0;
  for (int part : parts) {
    sum += part;
  }
  return round_whole(sum / static_cast<double>(parts.size()));
}

}  // namespace

// Works on the inputs alone, with no file or JSON access. Content feeds the business mean,
// business and technical feed the recommendation, then penalties and caps apply, and only the
// capped values choose the level.
GuidanceDecision decide_guidance(const GuidanceInputs& in) {
  const bool independence_uncertain = in.provider_distinct == false;
  GuidanceDecision out;
  out.content = in.primary;
  if (in.primary && in.independent) {
    // The stricter reviewer decides: 90 and 72 give a content score of 72.
    out.content = std::min(*in.primary, *in.independent);
  } else if (in.independent) {
    out.content = in.independent;
  }
  const std::string& decision = in.opening_decision;
  out.multimodal = in.opening_score.has_value() &&
                   (decision == "pass" || decision == "reject" || decision == "manual_review");
  out.business =
      weighted({{out.content, 0.35}, {in.hook, 0.35}, {in.product, 0.15}, {in.evidence, 0.15}});
  out.technical = weighted({{in.audiovisual, 0.7}, {in.subtitle_readability, 0.3}});
  out.strengths = strengths(in, out.content);
  out.deductions = deductions(in, out.multimodal);
  out.sources = score_sources(in);

  const bool hard_block = hard_blocked(in);
  Score recommendation =
      penalised(weighted({{out.business, 0.75}, {out.technical, 0.25}}), in, hard_block);
  out.confidence = confidence_of(in, out.multimodal);
  // Runs after the penalties, so a blocked 39 stays 39. The limit of 55 also rules out `priority`,
  // which needs a confidence of 70.
  if (in.fallback || independence_uncertain) {
    out.confidence = std::min(out.confidence, 55);
    if (recommendation) {
      recommendation = std::min(*recommendation, 79);
    }
  }

  const int minimum = in.minimum_score;
  const bool needs_review = in.fallback || independence_uncertain || decision == "manual_review" ||
                            (recommendation && *recommendation < minimum);
  const bool priority = out.multimodal && in.hook && *in.hook >= 80 && recommendation &&
                        *recommendation >= 90 && out.confidence >= 70;
  // A configured minimum above 80 raises this bar, but a lower one does not relax it: 75 still
  // requires 80, while 90 requires 90.
  const bool recommended = recommendation && *recommendation >= std::max(minimum, 80);
  std::tie(out.level, out.label) =
      level_and_label(recommendation.has_value(), hard_block, needs_review, priority, recommended);
  out.recommendation = recommendation;
  return out;
}

Json candidate_guidance(const fs::path& final_record, const Json& clip_record, const Json& config) {
  return candidate_guidance_from(read_quality_report(final_record), clip_record, config);
}

// Takes a report already in memory, so a caller that has read it need not read it again;
// candidate_guidance does the reading and then calls this.
Json candidate_guidance_from(const Json& quality_report, const Json& clip_record,
                             const Json& config) {
  const GuidanceInputs in = gather_guidance_inputs(clip_record, quality_report, config);
  const GuidanceDecision out = decide_guidance(in);

  const Json& independent_review = json_text::object_or_empty(clip_record, "independent_review");
  std::string reason = text::trim(json_text::as_text(value_of(independent_review, "reason")));
  if (reason.empty()) {
    reason = text::trim(json_text::as_text(value_of(clip_record, "reason")));
  }

  // Every item of a season's listing carries one: members are appended, not looked up.
  Json guidance = Json::object();
  guidance.get_ref<Json::object_t&>().reserve(kGuidanceMembers);
  // Appending does not look for an existing key, so each key may be added only once; a repeated
  // one could leave two members with the same name.
  const auto add = [&guidance](std::string_view key, Json value) {
    json_text::append_member(guidance, key, std::move(value));
  };
  add("schema_version", 2);
  add("score", score_json(out.recommendation));
  add("level", out.level);
  add("label", out.label);
  add("primary_score", score_json(in.primary));
  add("independent_score", score_json(in.independent));
  add("opening_score", score_json(in.opening_score));
  add("business_score", score_json(out.business));
  add("technical_score", score_json(out.technical));
  add("confidence", out.confidence);
  add("multimodal_checked", out.multimodal);
  add("fallback_selection", in.fallback);
  // Three states reach the reader: true, false, and null when the record does not say.
  add("independent_provider_distinct",
      in.provider_distinct ? Json(*in.provider_distinct) : Json(nullptr));
  Json dimensions = Json::object();
  dimensions.get_ref<Json::object_t&>().reserve(kDimensionMembers);
  // All eight names are written for every clip, with null for an absent score. `content_quality`
  // is the combined content score, while the others are inputs as gathered, before any penalty.
  for (const auto& [name, score] :
       {std::pair{"content_quality", out.content}, std::pair{"opening_hook", in.hook},
        std::pair{"product_consistency", in.product},
        std::pair{"evidence_completeness", in.evidence},
        std::pair{"audiovisual_quality", in.audiovisual}, std::pair{"coherence", in.coherence},
        std::pair{"duplicate_score", in.duplicate}, std::pair{"compliance_risk", in.compliance}}) {
    json_text::append_member(dimensions, name, score_json(score));
  }
  add("dimensions", std::move(dimensions));
  Json sources = Json::array();
  for (std::string_view source : out.sources) {
    sources.push_back(source);
  }
  add("score_sources", std::move(sources));
  add("strengths", list_json(out.strengths, kMaximumListed));
  add("deductions", list_json(out.deductions, kMaximumListed));
  add("risk_flags", list_json(in.risk_flags, kMaximumRiskFlags));
  add("reason", text::cut(reason, kReasonCharacters));
  add("disclaimer", kDisclaimer);
  return guidance;
}

}  // namespace vosketra::review
