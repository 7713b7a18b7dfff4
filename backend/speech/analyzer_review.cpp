/*
 * Turns proposed clips into a kept and a rejected list, and supplies proposals by rule when no
 * model can. validate_and_deduplicate snaps clips to subtitle boundaries, filters them by score
 * and length, removes near-duplicates and numbers the rest. review_candidates then puts those
 * numbered clips to a second model and matches its verdicts by id, so it must run after the
 * numbering. local_fallback_analysis builds an answer with the same fields as a model's from
 * keyword counts in the transcript. The review fails open: a clip without a verdict is kept and
 * marked, not lost.
 */
#include "speech/analyzer_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/clip_duration.hpp"
#include "config/product_classifier.hpp"
#include "speech/analysis_settings.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/analyzer_records.hpp"
#include "speech/chat.hpp"
#include "speech/model_retry.hpp"

namespace vosketra::analyzer {
namespace {

using analysis_settings::AnalysisSettings;
using analysis_settings::required;
using json_text::member;
using json_text::object_or_empty;

// A share of the shorter clip, not of both together: clips of 20 and 40 seconds that have 14
// seconds in common reach 14/20 = 0.7 and count as duplicates.
constexpr double kOverlapLimit = 0.65;
constexpr double kReviewContextSeconds = 6.0;
constexpr std::string_view kReviewRepair =
    "上一次复审输出未通过JSON结构校验。请重新返回完整reviews JSON，不得添加Markdown。";
constexpr std::string_view kMissingReason = "模型未返回该候选，保留供后续片头复核";
constexpr std::string_view kUnavailableReason = "独立复核暂不可用，已交由片头音画复核继续把关";
constexpr std::string_view kDefaultReviewProvider = "deepseek";
constexpr std::string_view kDefaultReviewModel = "deepseek-v4-pro";

double round3(double value) { return numbers::round_decimals(value, 3); }

// The fallback covers a missing and an unreadable setting alike. Out-of-range values come back as
// they are, so callers set their own limits.
std::int64_t int_setting(const Json& section, std::string_view key, std::int64_t fallback) {
  const Json* value = member(section, key);
  return value == nullptr ? fallback : numbers::to_int_truncated(*value).value_or(fallback);
}

// A label for the reader of the record only; it rejects nothing. Both preferred bounds count as
// inside the preferred range.
std::string duration_preference(double duration, const AnalysisSettings& settings) {
  if (duration < settings.preferred_minimum_clip_seconds) {
    return "短于优选区间，但处于安全范围";
  }
  if (duration > settings.preferred_maximum_clip_seconds) {
    return "长于优选区间，但为保持内容完整而保留";
  }
  return "处于优选区间";
}

// A loose whole number as a reviewer writes one: an integer, a float (cut toward zero) or
// a text of digits with an optional sign.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The limit lies just under the largest 64-bit value, about 9.22e18, so the cast cannot
    // overflow; NaN and infinity are turned away as well.
    return std::isfinite(number) && std::fabs(number) < 9e18
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(number))
               : std::nullopt;
  }
  if (value.is_string()) {
    std::string digits = text::trim(value.get<std::string>());
    const bool sign = !digits.empty() && (digits[0] == '-' || digits[0] == '+');
    const std::string body = sign ? digits.substr(1) : digits;
    // Fewer than 18 digits always fit 64 bits, so stoll cannot throw for range. " +7 " gives 7 and
    // "-3" gives -3, while "85分" gives nothing.
    if (text::is_ascii_digits(body) && body.size() < 18) {
      const std::int64_t number = std::stoll(body);
      return digits[0] == '-' ? -number : number;
    }
  }
  return std::nullopt;
}

std::string review_system_prompt(std::int64_t minimum) {
  // The doubled braces are fmt escapes for literal ones and must stay doubled. The threshold
  // written here must be the one given to read_decisions, or a model that obeys the prompt would
  // have its reply refused.
  return fmt::format(
      "你是电商短视频候选片段的独立终审员。以下候选由上游豆包模型提名，"
      "你必须依据原始字幕独立判断，不得因为上游评分高而放松标准。\n"
      "逐条检查：开头是否能独立看懂；卖点或痛点是否清楚；内容是否有证据支撑；"
      "是否存在明显合规风险；结尾是否完整。\n"
      "不得编造字幕以外的事实，不得修改时间。\n"
      "score是0到100的整数，表示综合质量；只有score不低于{}时decision才能是keep，"
      "低于{}必须是reject；decision与score不得矛盾。\n"
      "只返回一个JSON对象：{{\"reviews\": [{{\"id\": 1, \"decision\": \"keep\", \"score\": 85, "
      "\"reason\": \"简短理由\"}}]}}，decision只能是keep或reject。",
      minimum, minimum);
}

std::string review_user_prompt(const Json& clips, const Json& lines) {
  std::vector<std::string> rows;
  for (const auto& clip : clips) {
    const double start = clip["start"].get<double>();
    const double end = clip["end"].get<double>();
    Json nearby = Json::array();
    for (const auto& line : lines) {
      // A line belongs when any part of it falls inside the widened window. For a clip from 20 to
      // 50 the window is 14 to 56: a line from 10 to 15 is in, one from 56 to 60 is out.
      if (line["end"].get<double>() > start - kReviewContextSeconds &&
          line["start"].get<double>() < end + kReviewContextSeconds) {
        nearby.push_back(line);
      }
    }
    const Json* flags = member(clip, "risk_flags");
    // One compact JSON object per row. Apart from risk_flags, the fields read here must exist on
    // the clip, including the id that validate_and_deduplicate adds. The first model's score goes
    // out as primary_score, apart from the score the reviewer returns.
    rows.push_back(
        json_text::dump_compact(Json{{"id", clip["id"]},
                                     {"start", clip["start"]},
                                     {"end", clip["end"]},
                                     {"primary_score", clip["score"]},
                                     {"title", clip["title"]},
                                     {"summary", clip["summary"]},
                                     {"reason", clip["reason"]},
                                     {"risk_flags", flags != nullptr ? *flags : Json::array()},
                                     {"transcript", transcript_prompt_text(nearby)}}));
  }
  return fmt::format("{}", fmt::join(rows, "\n"));
}

// One verdict as read_decisions lets it through: status is keep or reject, score lies in 0..100,
// and the reason is cut to 300 and may be empty.
struct Decision {
  std::string status;
  std::int64_t score = 0;
  std::string reason;
};

// The decisions of a reply by clip id. Throws AnalyzerError for the reply faults the next
// attempt is asked to repair.
std::map<std::int64_t, Decision> read_decisions(const Json& reply, std::int64_t minimum) {
  const Json payload = extract_json_object(chat::response_content(reply));
  const Json* reviews = member(payload, "reviews");
  if (reviews == nullptr || !reviews->is_array()) {
    throw AnalyzerError("独立复核缺少reviews数组");
  }
  std::map<std::int64_t, Decision> decisions;
  for (const auto& entry : *reviews) {
    if (!entry.is_object()) {
      continue;
    }
    const auto id = member(entry, "id") ? whole_number(entry["id"]) : std::nullopt;
    const auto score = member(entry, "score") ? whole_number(entry["score"]) : std::nullopt;
    const std::string decision = text::to_lower(text::trim(json_text::text_or(entry, "decision")));
    // An unusable entry is skipped and does not spoil the reply; its clip later counts as missing
    // and is kept.
    if (!id || !score || (decision != "keep" && decision != "reject") || *score < 0 ||
        *score > 100) {
      continue;
    }
    // When an id occurs twice, the later valid entry replaces the earlier one.
    decisions[*id] = {decision, *score,
                      text::cut(text::trim(json_text::text_or(entry, "reason")), 300)};
  }
  if (decisions.empty()) {
    throw AnalyzerError("独立复核没有有效决定");
  }
  // A keep below the threshold contradicts the prompt, so the whole reply is refused: with a
  // minimum of 72, keep at 70 throws. A reject at 90 is accepted, since a high score does not
  // force a keep.
  for (const auto& [id, decision] : decisions) {
    if (decision.status == "keep" && decision.score < minimum) {
      throw AnalyzerError("独立复核返回keep但评分低于门槛");
    }
  }
  return decisions;
}

// The word lists of the rule fallback, by clip type in table order.
struct KeywordRule {
  // Must be a label from kClipTypes, because it ends up in the types of a fallback clip.
  std::string_view type;
  std::vector<std::string_view> words;
};

// Built once on first use. The views point at string literals, which live as long as the program.
const std::vector<KeywordRule>& keyword_rules() {
  static const std::vector<KeywordRule> rules = {
      {"痛点", {"白发", "毛躁", "干枯", "受损", "染不上", "掉色"}},
      {"产品演示", {"看一下", "操作", "涂", "梳", "调配", "效果"}},
      {"用户答疑", {"可以吗", "怎么用", "多久", "适合"}},
      {"成交话术", {"链接", "下单", "优惠", "活动", "库存"}},
  };
  return rules;
}

}  // namespace

// The three keys are there whatever the reply holds; a count that is missing or no number is
// stored as null, not as 0.
Json reply_usage(const Json& reply) {
  const Json& usage = object_or_empty(reply, "usage");
  Json record = Json::object();
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
    const Json* value = member(usage, key);
    record[key] = value != nullptr && value->is_number() ? *value : Json(nullptr);
  }
  return record;
}

std::string AnalysisTranscript::cloud_ai_task_id() const {
  const Json* value = member(document, "cloud_ai_task_id");
  return value == nullptr ? std::string() : json_text::as_text(*value);
}

// Gives one row per line in the form [start-end] text, in the order given. Each line needs a
// numeric start and end; an empty list gives "".
std::string transcript_prompt_text(const Json& lines) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    rows.push_back(fmt::format("[{}-{}] {}", numbers::fixed_text(line["start"].get<double>(), 3),
                               numbers::fixed_text(line["end"].get<double>(), 3),
                               json_text::as_text(line["text"])));
  }
  return fmt::format("{}", fmt::join(rows, "\n"));
}

// The list must not be empty, because front() is read first. On a tie the earlier entry stays:
// with 8 and 12 in ascending order, a time of 10 gives 8.
double nearest_boundary(double time, const std::vector<double>& boundaries) {
  double best = boundaries.front();
  for (double boundary : boundaries) {
    if (std::fabs(boundary - time) < std::fabs(best - time)) {
      best = boundary;
    }
  }
  return best;
}

// Dividing by the shorter length makes a clip that lies wholly inside another score 1. For 0 to 40
// and 30 to 50 the shared 10 seconds give 10/20 = 0.5. A clip without length gives 0, which also
// avoids dividing by zero.
double overlap_ratio(const Json& first, const Json& second) {
  const double a_start = first["start"].get<double>();
  const double a_end = first["end"].get<double>();
  const double b_start = second["start"].get<double>();
  const double b_end = second["end"].get<double>();
  const double shorter = std::min(a_end - a_start, b_end - b_start);
  if (shorter <= 0) {
    return 0.0;
  }
  return std::max(0.0, std::min(a_end, b_end) - std::max(a_start, b_start)) / shorter;
}

std::pair<Json, Json> validate_and_deduplicate(const Json& model_analysis,
                                               const AnalysisTranscript& transcript,
                                               const Json& config) {
  const AnalysisSettings settings = analysis_settings::analysis_settings(config);
  const double minimum_score = required(settings.minimum_score, "minimum_score");
  const double maximum_clips =
      required(settings.maximum_clips_per_segment, "maximum_clips_per_segment");
  const auto core = clip_duration::analysis_core_duration_bounds(config);

  // The set sorts the times and merges equal ones, as when one line starts where the last ended.
  // The ascending order is what makes front() and back() the limits of the transcript.
  std::set<double> boundary_set;
  for (const auto& line : transcript.lines()) {
    boundary_set.insert(line["start"].get<double>());
    boundary_set.insert(line["end"].get<double>());
  }
  const std::vector<double> boundaries(boundary_set.begin(), boundary_set.end());

  std::vector<Json> accepted;
  Json rejected = Json::array();
  for (const auto& proposed : model_analysis["clips"]) {
    Json clip = proposed;
    const double model_start = proposed["start"].get<double>();
    const double model_end = proposed["end"].get<double>();
    // Each end moves to its own nearest boundary. With boundaries 0, 4.2, 9.8 and 31, a proposal
    // from 4 to 30 becomes 4.2 to 31 and lasts 26.8 seconds.
    const double start = std::max(nearest_boundary(model_start, boundaries), boundaries.front());
    const double end = std::min(nearest_boundary(model_end, boundaries), boundaries.back());
    // Rounded before the comparisons, so floating-point noise in the difference cannot tip a clip
    // that sits exactly on a length limit.
    const double duration = round3(end - start);
    std::string reason;
    // The first matching reason is the only one recorded. The second case also arises from
    // snapping: a short proposal whose two ends land on the same boundary has no length left.
    if (proposed["score"].get<double>() < minimum_score) {
      reason = "评分低于阈值";
    } else if (end <= start) {
      reason = "结束时间不晚于开始时间";
    } else if (duration < core.minimum) {
      reason = "片段过短";
    } else if (duration > core.maximum) {
      reason = "片段过长";
    }
    // The model's own times are kept beside the snapped ones, so the record shows how far each end
    // was moved.
    clip["model_start"] = proposed["start"];
    clip["model_end"] = proposed["end"];
    clip["start"] = round3(start);
    clip["end"] = round3(end);
    clip["duration"] = duration;
    clip["duration_preference"] = duration_preference(duration, settings);
    if (!reason.empty()) {
      clip["rejection_reason"] = reason;
      rejected.push_back(std::move(clip));
    } else {
      accepted.push_back(std::move(clip));
    }
  }
  // Best score first, because the loop below favours whatever it meets first. The stable sort
  // leaves equal scores in the model's order.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Json& a, const Json& b) {
    return a["score"].get<double>() > b["score"].get<double>();
  });
  std::vector<Json> kept;
  for (auto& candidate : accepted) {
    // Once the limit is reached the loop stops, and the candidates left over go into neither list.
    if (static_cast<double>(kept.size()) >= maximum_clips) {
      break;
    }
    // Compared with kept clips only. If B overlaps A and C overlaps B but not A, B is rejected and
    // C can still stay.
    const bool overlapping = std::any_of(kept.begin(), kept.end(), [&](const Json& other) {
      return overlap_ratio(candidate, other) >= kOverlapLimit;
    });
    if (overlapping) {
      candidate["rejection_reason"] = "与更高分片段高度重叠";
      rejected.push_back(std::move(candidate));
    } else {
      kept.push_back(std::move(candidate));
    }
  }
  // Back to time order before numbering, so ids run from 1 without gaps and follow the recording,
  // not the score.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return a["start"].get<double>() < b["start"].get<double>();
  });
  Json numbered = Json::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i]["id"] = i + 1;
    numbered.push_back(std::move(kept[i]));
  }
  return {std::move(numbered), std::move(rejected)};
}

std::tuple<Json, Json, Json> review_candidates(Json clips, const AnalysisTranscript& transcript,
                                               const Json& config, const logging::Logger& logger,
                                               const Timing& timing) {
  const Json& section = object_or_empty(config, "candidate_review");
  const Json* enabled = member(section, "enabled");
  // Only an explicit false switches the review off; a missing setting or one of another kind
  // leaves it on.
  if (clips.empty() || (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>())) {
    // std::move is only a cast at this point, so clips still holds its content when the status is
    // chosen; the actual move happens when the tuple is built.
    return {std::move(clips), Json::array(),
            Json{{"status", clips.empty() ? "not_needed" : "disabled"}}};
  }
  auto client = chat::create_client(config, "review", transcript.cloud_ai_task_id());
  const std::int64_t minimum = int_setting(section, "minimum_score", 72);
  // Zero or a negative setting still gives one attempt.
  const std::int64_t attempts =
      std::max<std::int64_t>(1, int_setting(section, "retry_attempts", 2));
  const std::string requested_provider =
      text::to_lower(text::trim(json_text::text_or(section, "provider", kDefaultReviewProvider)));
  const std::string requested_model = json_text::text_or(section, "model", kDefaultReviewModel);

  chat_client::ChatRequest request;
  request.model = requested_model;
  // A setting of 8000 is sent as 3000 and one of 100 as 512. The bounds also keep the cast to int
  // within range.
  request.max_tokens = static_cast<int>(
      std::clamp<std::int64_t>(int_setting(section, "max_output_tokens", 1800), 512, 3000));
  request.thinking = Json{{"type", "enabled"}};
  const std::string system = review_system_prompt(minimum);
  const std::string user = review_user_prompt(clips, transcript.lines());

  // AnalyzerError is the type read_decisions throws for a faulty reply, and the rejects test looks
  // for just that type. A new kind of reply fault must throw it too.
  const model_retry::Policy policy{.attempts = attempts,
                                   .longest_wait = std::chrono::seconds(6),
                                   .repair = kReviewRepair,
                                   .messages = {.calling = "调用独立复核模型",
                                                .rejected = "独立复核输出无效，准备重试",
                                                .request_failed = "独立复核请求失败",
                                                .cloud_failed = "独立复核请求失败"},
                                   .rejects = &model_retry::is_any_of<AnalyzerError>,
                                   .refused_key = nullptr,
                                   // Refused keys, rate limits, lost connections, HTTP statuses and
                                   // cloud failures alike: the review must never stop the analysis.
                                   .retry_any_failure = true};
  // Filled by the callback below and meaningful only when the outcome says a reply was accepted.
  std::tuple<Json, Json, Json> result;
  const auto outcome = model_retry::ask(
      *client, request, system, user, policy,
      [&](const model_retry::Reply& reply) {
        // Must come before the clips are touched. It can throw, and then a further attempt, or the
        // loop after the last one, needs the clips whole; from the next loop on they are moved
        // away.
        const auto decisions = read_decisions(reply.body, minimum);
        Json kept = Json::array();
        Json rejected = Json::array();
        for (auto& clip : clips) {
          const auto id = whole_number(clip["id"]);
          const auto found = id ? decisions.find(*id) : decisions.end();
          // With clips 1 to 3 and verdicts for 1 and 3 only, clip 2 is kept with status missing.
          if (found == decisions.end()) {
            clip["independent_review"] = {{"status", "missing"}, {"reason", kMissingReason}};
            kept.push_back(std::move(clip));
            continue;
          }
          const Decision& decision = found->second;
          clip["independent_review"] = {
              {"status", decision.status}, {"score", decision.score}, {"reason", decision.reason}};
          // A reject stands whatever its score, and the clip leaves with the reviewer's reason or
          // a general one when that is empty.
          if (decision.status == "reject" || decision.score < minimum) {
            clip["rejection_reason"] =
                "独立复核拒绝：" +
                (decision.reason.empty() ? std::string("质量不足") : decision.reason);
            rejected.push_back(std::move(clip));
          } else {
            kept.push_back(std::move(clip));
          }
        }
        const Json* answered = member(reply.body, "model");
        const std::string model =
            answered != nullptr && answered->is_string() && !answered->get<std::string>().empty()
                ? answered->get<std::string>()
                : std::string(kDefaultReviewModel);
        const std::string actual_provider = provider_for_model(Json(model));
        Json record = {
            {"status", "completed"},
            {"requested_provider", requested_provider},
            {"requested_model", requested_model},
            {"actual_provider", actual_provider},
            {"model", model},
            {"fallback", actual_provider != "unknown" && actual_provider != requested_provider},
            {"attempt", reply.attempt},
            {"elapsed_seconds", round3(reply.elapsed_seconds)},
            {"usage", reply_usage(reply.body)}};
        // The sizes are read before the next line moves both lists away.
        logger->info("独立复核完成：保留{}，拒绝{}", kept.size(), rejected.size());
        result = {std::move(kept), std::move(rejected), std::move(record)};
      },
      logger, *timing.clock, *timing.sleeper);
  if (outcome.answered) {
    return result;
  }
  const std::string& last_error = outcome.last_error;
  // No attempt gave a usable reply, so the clips are still whole. They are all kept and marked
  // unavailable, and nothing is rejected.
  for (auto& clip : clips) {
    clip["independent_review"] = {{"status", "unavailable"}, {"reason", kUnavailableReason}};
  }
  logger->warn("独立复核不可用，候选交由片头复核继续把关：{}", last_error);
  return {std::move(clips), Json::array(),
          Json{{"status", "unavailable"},
               {"error", last_error.empty() ? std::string("unknown") : last_error}}};
}

Json local_fallback_analysis(const AnalysisTranscript& transcript, const Json& config,
                             const std::optional<Json>& locked_product) {
  // Lines without a positive length are left out, so they neither start a window nor add words to
  // one.
  Json lines = Json::array();
  for (const auto& line : transcript.lines()) {
    if (line["end"].get<double>() > line["start"].get<double>()) {
      lines.push_back(line);
    }
  }
  const Json lock = locked_product.value_or(Json::object());
  std::string key = text::trim(json_text::text_or(lock, "key"));
  std::string name = text::trim(json_text::text_or(lock, "name"));
  Json answer = {{"product_key", key.empty() ? std::string(kUnknownProductKey) : key},
                 {"product_name", name.empty() ? std::string(kUnknownProductName) : name},
                 {"overall_summary", "云端分析不可用，使用保守本地规则"},
                 {"clips", Json::array()}};
  // Returns before the settings are read; the answer has no clips but still carries the locked
  // product.
  if (lines.empty()) {
    answer["overall_summary"] = "字幕为空，未生成候选";
    return answer;
  }
  const AnalysisSettings settings = analysis_settings::analysis_settings(config);
  const auto core = clip_duration::analysis_core_duration_bounds(config);
  // The length a window aims for, pulled into the core range: with a core of 20 to 60, a
  // preference of 45 stays 45 and one of 90 becomes 60.
  const double target =
      std::clamp(settings.preferred_maximum_clip_seconds, core.minimum, core.maximum);
  // A missing setting gets a default here, whereas validate_and_deduplicate treats the same
  // setting as required.
  const double minimum_score =
      settings.minimum_score.value_or(analysis_settings::kDefaultMinimumScore);
  // Spreads the starting points over the segment: 60 lines give step 5 and 12 starts, and with
  // fewer than 24 lines each line is a start. The floor of 1 keeps the loop moving.
  const std::size_t step = std::max<std::size_t>(1, lines.size() / 12);

  std::vector<Json> candidates;
  for (std::size_t first = 0; first < lines.size(); first += step) {
    const double start = lines[first]["start"].get<double>();
    std::vector<std::string> texts;
    double last_end = start;
    // The window grows line by line until it reaches the target, and a line that would pass the
    // maximum is left out. With target 45 and maximum 60, ends at 20, 44 and 58 give 58; if the
    // third were 63, the window would end at 44.
    for (std::size_t i = first; i < lines.size(); ++i) {
      const double end = lines[i]["end"].get<double>();
      if (end - start > core.maximum) {
        break;
      }
      texts.push_back(json_text::as_text(lines[i]["text"]));
      last_end = end;
      if (end - start >= target) {
        break;
      }
    }
    // No text means the first line alone is longer than the maximum. Windows near the end of the
    // transcript often fail the minimum instead.
    if (texts.empty() || last_end - start < core.minimum) {
      continue;
    }
    const std::string joined = fmt::format("{}", fmt::join(texts, " "));
    std::vector<std::pair<std::string_view, long long>> counts;
    long long total = 0;
    for (const auto& rule : keyword_rules()) {
      Json words = Json::array();
      for (auto word : rule.words) {
        words.push_back(word);
      }
      const long long count = product_classifier::count_terms(joined, words).first;
      if (count > 0) {
        counts.emplace_back(rule.type, count);
        total += count;
      }
    }
    // A window without a single listed word is no candidate, however well its length fits.
    if (counts.empty()) {
      continue;
    }
    // Equal counts keep the table order. The two strongest types are stored, and the first also
    // names the title.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json types = Json::array();
    for (std::size_t i = 0; i < counts.size() && i < 2; ++i) {
      types.push_back(counts[i].first);
    }
    // Each hit adds 3 to a base of 68, with 90 as ceiling: 4 hits give 80, and 10 would give 98
    // but stop at 90. With a minimum of 75, one hit gives 75 instead of 71, so the rule's own clip
    // is not rejected for its score.
    const double score =
        std::min(90.0, std::max(minimum_score, 68.0 + 3.0 * static_cast<double>(total)));
    const std::string summary = text::cut(joined, 120);
    // These are exactly the nine fields checked_clip allows. The risk flag marks the clip as made
    // by rule.
    candidates.push_back(Json{{"start", start},
                              {"end", last_end},
                              {"score", static_cast<std::int64_t>(score)},
                              {"types", types},
                              {"recommended_use", "通用"},
                              {"title", std::string(counts.front().first) + "候选片段"},
                              {"summary", summary.empty() ? std::string("直播候选片段") : summary},
                              {"reason", "云端分析失败后的保守规则候选，包含明确销售或产品表达"},
                              {"risk_flags", Json::array({"local_fallback"})}});
  }
  // The best three are taken, the earlier window first on equal scores. They may overlap, since
  // overlap is tested only in validate_and_deduplicate, and they carry no ids yet.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
    return a["score"].get<std::int64_t>() > b["score"].get<std::int64_t>();
  });
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
    answer["clips"].push_back(std::move(candidates[i]));
  }
  return answer;
}

}  // namespace vosketra::analyzer
