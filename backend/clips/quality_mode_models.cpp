/*
 * Puts two questions to chat models, which recalled candidates to combine and whether the
 * resulting clips hold up, and turns the answers into plain JSON results. Both steps build a
 * prompt pair, go through ask_with_retries with their own structure check, and describe the answer
 * with completed_record. They differ in failure: ranking throws when its attempts run out, so that
 * the caller can fall back to rule plans, while the review keeps the clips and marks them
 * unavailable. Review decisions are matched to clips by id and then tested against local limits,
 * so the model's own verdict is not enough to keep a clip.
 */
#include "clips/quality_mode_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "clips/quality_mode_recall.hpp"
#include "config/clip_duration.hpp"
#include "speech/analysis_settings.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/analyzer_records.hpp"
#include "speech/chat.hpp"
#include "speech/model_retry.hpp"

namespace vosketra::quality_mode {
namespace {

using json_text::member;
using json_text::object_or_empty;
using json_text::text_or;

// Used for the request when the configuration names no model, as is the review default below.
constexpr std::string_view kDefaultRankModel = "doubao-seed-2-1-pro-260628";
constexpr std::string_view kDefaultReviewModel = "deepseek-v4-pro";
// Handed to the retry policy as the repair text for an answer that failed the structure check; the
// review has its own because the expected array differs.
constexpr std::string_view kRankRepair =
    "上一次全局主选输出未通过JSON结构校验。请重新返回完整clips JSON，不得添加Markdown。";
constexpr std::string_view kReviewRepair =
    "上一次独立复审输出未通过JSON结构校验。请重新返回完整reviews JSON，不得添加Markdown。";
// Stored as the reason on a clip that the reviewer's answer skipped; the next text is for a review
// that gave no usable answer at all. In both cases the clip is kept.
constexpr std::string_view kMissingReview = "独立模型未返回该方案，保留给多模态和人工复核";
constexpr std::string_view kUnavailableReview = "独立复审暂不可用，保留给多模态和人工复核";
// The first risk value that rejects: 69 can still pass, 70 cannot, whatever the decision and score
// say.
constexpr std::int64_t kRiskLimit = 70;
constexpr std::size_t kRiskFlagsKept = 8;
constexpr std::size_t kErrorCharacters = 500;

// One accepted answer. The reply is the whole response body, needed later for the model name and
// usage; the payload is the JSON object extracted from its message content.
struct Answer {
  Json reply;
  Json payload;
  std::int64_t attempt = 0;
  double elapsed_seconds = 0.0;
};

// Asks for one planning step's answer; `check` throws for a payload the model must repair.
// Refused keys, rate limits, lost connections and cloud failures alike are retried and end
// in nullopt, with the last failure's text in `last_error`: the plan falls back instead of
// failing.
std::optional<Answer> ask_with_retries(chat::ChatClient& client, const chat::ChatRequest& request,
                                       const std::string& system, const std::string& user,
                                       std::string_view repair, std::int64_t attempts,
                                       const std::function<void(const Json&)>& check,
                                       const std::string& step, const logging::Logger& logger,
                                       const analyzer::Timing& timing, std::string& last_error) {
  // A failed structure check surfaces as one of the exception types listed in rejects. With
  // retry_any_failure set and no refused_key handler, other failures use up attempts too instead
  // of ending the step early.
  const model_retry::Policy policy{
      .attempts = attempts,
      .longest_wait = std::chrono::seconds(6),
      .repair = repair,
      .messages = {.calling = "调用" + step + "模型",
                   .rejected = step + "输出未通过结构校验，准备重试",
                   .request_failed = step + "请求失败",
                   .cloud_failed = step + "请求失败"},
      .rejects = &model_retry::is_any_of<analyzer::AnalyzerError, QualityModeError, ValueError>,
      .refused_key = nullptr,
      .retry_any_failure = true};
  // Set only after check has returned, so a payload that fails it leaves this empty, and the
  // caller sees nullopt once the attempts are spent.
  std::optional<Answer> answer;
  const auto outcome = model_retry::ask(
      client, request, system, user, policy,
      [&](const model_retry::Reply& reply) {
        Json payload = analyzer::extract_json_object(chat::response_content(reply.body));
        check(payload);
        answer = Answer{reply.body, std::move(payload), reply.attempt, reply.elapsed_seconds};
      },
      logger, *timing.clock, *timing.sleeper);
  last_error = outcome.last_error;
  return answer;
}

// provider_for_model, except that the local rules are not a model provider here.
std::string planner_provider(const std::string& model) {
  // Mapping to unknown matters to the callers: completed_record does not flag an unknown provider
  // as a fallback, and the planner leaves the distinct-provider field null for it.
  const std::string provider = analyzer::provider_for_model(Json(model));
  return provider == "local_fallback" ? std::string("unknown") : provider;
}

// Describes a step that got an answer. The model named in the reply wins over the requested one;
// if the reply has no non-empty string there, the requested name is used. The fallback flag is
// true only when the answering provider is known and differs from the requested one, and the
// planner picks its ranker label from it.
Json completed_record(const Answer& answer, const std::string& requested_provider,
                      const std::string& requested_model) {
  const Json* answered = member(answer.reply, "model");
  const std::string model =
      answered != nullptr && answered->is_string() && !answered->get<std::string>().empty()
          ? answered->get<std::string>()
          : requested_model;
  const std::string actual = planner_provider(model);
  return Json{{"status", "completed"},
              {"requested_provider", requested_provider},
              {"requested_model", requested_model},
              {"actual_provider", actual},
              {"model", model},
              {"fallback", actual != "unknown" && actual != requested_provider},
              {"attempt", answer.attempt},
              {"elapsed_seconds", numbers::round_decimals(answer.elapsed_seconds, 3)},
              {"usage", analyzer::reply_usage(answer.reply)}};
}

// Normalised because completed_record compares provider names exactly: " DeepSeek " becomes
// "deepseek".
std::string lower_provider(const Json& section, std::string_view fallback) {
  return text::to_lower(text::trim(text_or(section, "provider", fallback)));
}

// The duration limits come from the same analysis bounds that the planner passes to clip assembly,
// so what the model is told and what is applied locally stay in step. The doubled braces are fmt
// escapes and reach the model as single ones.
std::string rank_system_prompt(const Json& config) {
  const auto bounds = clip_duration::clip_duration_bounds(config, "analysis");
  return fmt::format(
      "你是中文电商直播短视频的总编辑。下面的候选素材由本地规则从整场直播的多个30分钟物理分段中"
      "召回。\n"
      "只能使用给出的candidate_id，不得编造时间、价格、规格、产品或主播事实。\n"
      "请输出2个非连续混剪方案，每个方案的成片时长在{}到{}秒之间；两个方案必须使用不同的开头钩子"
      "。\n"
      "每个方案的第一段必须是钩子，在成片前5秒内展示产品、结果、利益点或痛点。\n"
      "随后依次安排问题、利益点、证据或演示、权益和行动引导；删除闲聊和等待；避免重复、缺少上下文"
      "、产品价格或规格前后矛盾以及夸大承诺。\n"
      "只返回JSON：{{\"clips\": [{{\"title\": \"方案标题\", \"score\": 90, \"reason\": "
      "\"入选理由\", \"candidate_ids\": [\"候选编号\"]}}]}}",
      numbers::shortest_text(bounds.minimum), numbers::shortest_text(bounds.maximum));
}

// Sends a chosen subset of each candidate, so other candidate fields stay local. The candidate_id
// must go out unchanged, since the planner resolves the model's picks by that text.
std::string rank_user_prompt(const Json& candidates, const Json& product) {
  Json listed = Json::array();
  for (const auto& candidate : candidates) {
    listed.push_back(Json{{"candidate_id", candidate["candidate_id"]},
                          {"segment_id", candidate["segment_id"]},
                          {"source_start", candidate["source_start"]},
                          {"source_end", candidate["source_end"]},
                          {"role", candidate["role"]},
                          {"score", candidate["score"]},
                          {"transcript", candidate["transcript"]}});
  }
  return json_text::dump_compact(
      Json{{"product", {{"id", text_or(product, "key")}, {"name", text_or(product, "name")}}},
           {"candidates", std::move(listed)}});
}

// The minimum is stated to the model and tested again in apply_decision, so a "keep" scored 60
// against a minimum of 72 is still rejected.
std::string review_system_prompt(std::int64_t minimum) {
  return fmt::format(
      "你是电商混剪成片的独立终审员，不沿用上游排序模型的偏好。\n"
      "请依据每个来源片段的字幕，逐条检查产品、主播、价格、规格、证据、片段之间的逻辑、重复和合规"
      "；不得编造字幕以外的事实。\n"
      "compliance_risk越高表示越危险；score低于{}的方案必须是reject。\n"
      "只返回JSON：{{\"reviews\": [{{\"id\": 1, \"decision\": \"keep\", \"score\": 85, "
      "\"product_consistency\": 90, \"evidence_score\": 80, \"coherence_score\": 85, "
      "\"compliance_risk\": 10, \"reason\": \"简短理由\", \"risk_flags\": []}}]}}，"
      "decision只能是keep或reject。",
      minimum);
}

// Unlike the ranking prompt, this passes the whole product record. The id sent here is the key by
// which review_plans finds the decision for a clip.
std::string review_user_prompt(const Json& clips, const Json& product) {
  Json listed = Json::array();
  for (const auto& clip : clips) {
    Json ranges = Json::array();
    for (const auto& range : clip["source_ranges"]) {
      ranges.push_back(Json{{"role", range["role"]},
                            {"segment_id", range["segment_id"]},
                            {"transcript", range["transcript"]}});
    }
    listed.push_back(Json{{"id", clip["id"]},
                          {"title", clip["title"]},
                          {"primary_score", clip["score"]},
                          {"ranges", std::move(ranges)}});
  }
  return json_text::dump_compact(Json{{"product", product}, {"clips", std::move(listed)}});
}

// The decisions of an answer by clip number: entries whose id, as text, is all digits; a
// later entry replaces an earlier one. Ids like 1.0 or "#1" are not decisions.
std::map<std::int64_t, Json> read_decisions(const Json& reviews) {
  std::map<std::int64_t, Json> decisions;
  for (const auto& entry : reviews) {
    const Json* id = member(entry, "id");
    if (!entry.is_object() || id == nullptr) {
      continue;
    }
    // Compared as text so that the number 2 and the string "2" name the same clip.
    std::string digits = json_text::as_text(*id);
    if (!text::is_ascii_digits(digits)) {
      continue;
    }
    // Strips leading zeros but leaves at least one digit: "007" becomes "7" and "000" becomes "0".
    // Without this, padding would count towards the length limit below.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Any 18-digit number fits in 64 bits, so stoll cannot overflow. A longer id is ignored, as no
    // clip carries such a number.
    if (digits.size() <= 18) {
      decisions[std::stoll(digits)] = entry;
    }
  }
  return decisions;
}

// A reviewer's 0..100 figure: `key` defaulting to 0, clamped; nullopt when unusable.
std::optional<std::int64_t> review_figure(const Json& entry, std::string_view key) {
  const Json* value = member(entry, key);
  if (value == nullptr) {
    return 0;
  }
  // Fractions are cut, not rounded, so 71.9 counts as 71 and misses a minimum of 72; 130 is
  // clamped to 100.
  const auto number = numbers::to_int_truncated(*value);
  if (!number) {
    return std::nullopt;
  }
  return std::clamp<std::int64_t>(*number, 0, 100);
}

// Copies a figure as the reviewer sent it, without clamping. The values read this way are only
// recorded and play no part in the decision.
Json given(const Json& entry, std::string_view key) {
  const Json* value = member(entry, key);
  return value != nullptr ? *value : Json(nullptr);
}

// Applies one decision to a clip; true when the clip is kept.
bool apply_decision(Json& clip, const Json& entry, std::int64_t minimum) {
  auto score = review_figure(entry, "score");
  auto risk = review_figure(entry, "compliance_risk");
  // One unreadable figure spoils both. With score 0 and risk 100 the clip is rejected on risk,
  // even if the other figure was good.
  if (!score || !risk) {
    score = 0;
    risk = 100;
  }
  // A missing decision counts as reject, so keeping a clip needs an explicit word. Case and outer
  // spaces are ignored: " Keep " is accepted.
  const std::string decision =
      member(entry, "decision") == nullptr
          ? std::string("reject")
          : text::to_lower(text::trim(json_text::as_text(entry["decision"])));
  const std::string reason = text::cut(text::trim(text_or(entry, "reason")), kErrorCharacters);
  Json flags = Json::array();
  if (const Json* listed = member(entry, "risk_flags"); listed != nullptr && listed->is_array()) {
    for (std::size_t i = 0; i < listed->size() && i < kRiskFlagsKept; ++i) {
      flags.push_back((*listed)[i]);
    }
  }
  // Stored on kept and rejected clips alike. The status is the reviewer's own word, so a clip
  // turned down by a local limit can still show "keep" here.
  clip["independent_review"] = Json{{"status", decision},
                                    {"score", *score},
                                    {"compliance_risk", *risk},
                                    {"product_consistency", given(entry, "product_consistency")},
                                    {"evidence_score", given(entry, "evidence_score")},
                                    {"coherence_score", given(entry, "coherence_score")},
                                    {"reason", reason},
                                    {"risk_flags", std::move(flags)}};
  // All three conditions must hold. With a minimum of 72, keep with score 72 and risk 69 passes;
  // score 71, risk 70 or any other decision word fails.
  if (decision == "keep" && *score >= minimum && *risk < kRiskLimit) {
    return true;
  }
  std::string rejection;
  // Only the first matching cause is named, in the order risk, score, decision. Risk 80 with score
  // 50 gives 合规风险80 and does not mention the score.
  if (*risk >= kRiskLimit) {
    rejection = "合规风险" + std::to_string(*risk);
  } else if (*score < minimum) {
    rejection = "复审分" + std::to_string(*score) + "低于门槛" + std::to_string(minimum);
  } else {
    rejection = "独立复审决定" + (decision.empty() ? std::string("reject") : decision);
  }
  if (!reason.empty()) {
    rejection += "：" + reason;
  }
  // The reason was already cut to the limit, but the prefix can push the joined text past it,
  // hence the second cut.
  clip["rejection_reason"] = text::cut(rejection, kErrorCharacters);
  return false;
}

}  // namespace

// Reads an integer setting. A missing or unreadable value takes the fallback, and the result is
// then clamped: minimum_score 150 becomes 100, while an absent one becomes 72. The minimum must
// not exceed the maximum, as std::clamp requires.
std::int64_t clamped_setting(const Json& config, std::string_view section, std::string_view key,
                             std::int64_t fallback, std::int64_t minimum, std::int64_t maximum) {
  const Json* value = member(object_or_empty(config, section), key);
  const auto number = value == nullptr ? std::nullopt : numbers::to_int_truncated(*value);
  return std::clamp(number.value_or(fallback), minimum, maximum);
}

// Returns the model's plans unresolved: their ids are not compared with the candidates here, as
// that belongs to clip assembly. Failures leave as exceptions, which the planner turns into its
// local plan.
RankResult request_global_rank(const Json& candidates, const Json& product, const Json& config,
                               std::string_view ai_task_id, const logging::Logger& logger,
                               const analyzer::Timing& timing) {
  const auto analysis = analysis_settings::analysis_settings(config);
  auto client = chat::create_client(config, "analysis", ai_task_id);
  chat::ChatRequest request;
  request.model =
      analysis.model && !analysis.model->empty() ? *analysis.model : std::string(kDefaultRankModel);
  // The global ranker's own defaults and ranges for the analysis model's limits.
  request.max_tokens = static_cast<int>(
      std::clamp<std::int64_t>(analysis.max_output_tokens.value_or(2400), 1000, 4000));
  request.thinking = Json{{"type", "disabled"}};
  // Two attempts by default, and never fewer than one or more than three.
  const std::int64_t attempts = std::clamp<std::int64_t>(analysis.retry_attempts.value_or(2), 1, 3);

  std::string last_error;
  const auto answer = ask_with_retries(
      *client, request, rank_system_prompt(config), rank_user_prompt(candidates, product),
      kRankRepair, attempts,
      [](const Json& payload) {
        const Json* clips = member(payload, "clips");
        // An empty array is refused as well, which makes the model try again. The entries
        // themselves are not inspected at this stage.
        if (clips == nullptr || !clips->is_array() || clips->empty()) {
          throw QualityModeError("全局主选缺少clips数组");
        }
      },
      "全局主选", logger, timing, last_error);
  if (!answer) {
    throw QualityModeError("高质量模式全局主选失败：" + last_error);
  }
  RankResult result;
  // Non-object entries are dropped instead of failing the answer. If none remain the ranking still
  // counts as completed, and the planner's rule plans fill the places.
  for (const auto& entry : answer->payload["clips"]) {
    if (entry.is_object()) {
      result.clips.push_back(entry);
    }
  }
  result.record = completed_record(*answer, analysis_settings::requested_provider(analysis),
                                   analysis_settings::requested_model(analysis));
  return result;
}

// Takes the clips by value and moves each one into either kept or rejected. The record's status
// tells how that came about: not_needed, disabled, unavailable or completed; only the last can
// bring rejections.
ReviewResult review_plans(Json clips, const Json& product, const Json& config,
                          std::string_view ai_task_id, const logging::Logger& logger,
                          const analyzer::Timing& timing) {
  const Json& section = object_or_empty(config, "candidate_review");
  ReviewResult result;
  // Checked before a client is created, so an empty plan makes no request.
  if (clips.empty()) {
    result.record = Json{{"status", "not_needed"}};
    return result;
  }
  const Json* enabled = member(section, "enabled");
  // Only a JSON false switches the review off; a missing key, 0 or the text "false" leaves it on.
  if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
    result.kept = std::move(clips);
    result.record = Json{{"status", "disabled"}};
    return result;
  }
  auto client = chat::create_client(config, "review", ai_task_id);
  const std::int64_t minimum =
      clamped_setting(config, "candidate_review", "minimum_score", 72, 0, 100);
  chat::ChatRequest request;
  request.model = text_or(section, "model", kDefaultReviewModel);
  // A configured limit of 200 is raised to 800 and one of 5000 is lowered to 3000.
  request.max_tokens = static_cast<int>(
      clamped_setting(config, "candidate_review", "max_output_tokens", 1800, 800, 3000));
  request.thinking = Json{{"type", "enabled"}};
  const std::int64_t attempts =
      clamped_setting(config, "candidate_review", "retry_attempts", 2, 1, 3);

  std::string last_error;
  const auto answer = ask_with_retries(
      *client, request, review_system_prompt(minimum), review_user_prompt(clips, product),
      kReviewRepair, attempts,
      [](const Json& payload) {
        const Json* reviews = member(payload, "reviews");
        // An empty array is accepted here, unlike in the ranking: each clip is then marked missing
        // and kept.
        if (reviews == nullptr || !reviews->is_array()) {
          throw QualityModeError("高质量独立复审缺少reviews数组");
        }
      },
      "高质量独立复审", logger, timing, last_error);
  if (!answer) {
    logger->warn("高质量独立复审不可用，方案保留给多模态和人工复核：{}", last_error);
    // No answer is not a rejection, so all clips go through, marked unavailable for the later
    // checks.
    for (auto& clip : clips) {
      clip["independent_review"] = Json{{"status", "unavailable"}, {"reason", kUnavailableReview}};
    }
    result.kept = std::move(clips);
    result.record =
        Json{{"status", "unavailable"}, {"error", text::cut(last_error, kErrorCharacters)}};
    return result;
  }
  const auto decisions = read_decisions(answer->payload["reviews"]);
  // Walks the clips, not the decisions, so kept clips stay in plan order and decisions for unknown
  // ids have no effect.
  for (auto& clip : clips) {
    const auto found = decisions.find(clip["id"].get<std::int64_t>());
    if (found == decisions.end()) {
      clip["independent_review"] = Json{{"status", "missing"}, {"reason", kMissingReview}};
      result.kept.push_back(std::move(clip));
    } else if (apply_decision(clip, found->second, minimum)) {
      result.kept.push_back(std::move(clip));
    } else {
      result.rejected.push_back(std::move(clip));
    }
  }
  result.record =
      completed_record(*answer, lower_provider(section, "deepseek"), text_or(section, "model"));
  logger->info("高质量独立复审完成：保留{}，拒绝{}", result.kept.size(), result.rejected.size());
  return result;
}

}  // namespace vosketra::quality_mode
