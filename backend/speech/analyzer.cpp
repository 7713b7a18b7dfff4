/*
 * Turns a segment's transcript into a stored analysis record, asking a model first and falling
 * back to local rules when that fails and the settings allow it. analyze_transcript drives one
 * segment: it reads the transcript, builds the prompts, compares their signature with the stored
 * record, asks, validates, reviews and writes the result beside the transcript. analyze_session
 * runs it over the sorted segments of a session, carrying one product lock from segment to segment
 * and noting each outcome in a manifest. The record on disk is the shared state: its status and
 * signature decide whether a later run asks again. Checking and storing the API key stand apart
 * from this path.
 */
#include "speech/analyzer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/account_session.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/session_run.hpp"
#include "config/utils.hpp"
#include "speech/analysis_settings.hpp"
#include "speech/chat.hpp"
#include "speech/cloud_gateway.hpp"
#include "speech/context.hpp"
#include "speech/model_key.hpp"
#include "speech/model_retry.hpp"
#include "vosketra/platform/terminal.hpp"

namespace vosketra::analyzer {
namespace {

namespace fs = std::filesystem;
using analysis_settings::AnalysisSettings;
using analysis_settings::requested_model;
using analysis_settings::requested_provider;
using analysis_settings::required;
using json_text::member;
using json_text::object_or_empty;
using json_text::text_or;

constexpr std::string_view kRepair =
    "上一次输出未通过JSON结构校验。请重新独立生成完整JSON，不得复述错误输出或添加Markdown。";
// Part of the user prompt, and so of the request signature: rewording this header or the next one
// makes the stored analyses that used it count as outdated.
constexpr std::string_view kContextHeader =
    "上一个30分钟录制分段末尾的参考语境（只能帮助理解当前开头，严禁从这里生成时间点）：";
constexpr std::string_view kSegmentHeader = "需要分析并生成剪辑时间点的当前分段字幕：";
// Written into records as provider and compared again in unusable_provider, selection_provenance
// and analyze_transcript, so writers and tests must share this one constant.
constexpr std::string_view kLocalFallback = "local_fallback";
constexpr std::string_view kLocalRulesModel = "local_rules_v1";

// A number as the prompt prints it: at most 6 significant digits, no trailing zeros.
std::string prompt_number(double value) { return fmt::format("{:g}", value); }

// A JSON boolean as it is; any other value, or none, is `fallback`.
bool boolean_or(const Json& section, std::string_view key, bool fallback) {
  const Json* value = member(section, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// The lock as prompts and record fields use it: only with both a key and a name.
std::optional<Json> complete_lock(const std::optional<Json>& locked) {
  // A key without a name, or one of blanks only, counts as no lock: {"key": "a1", "name": " "}
  // gives nullopt. The prompt then has no lock paragraph and the record takes the product from the
  // answer.
  if (locked && !text::trim(text_or(*locked, "key")).empty() &&
      !text::trim(text_or(*locked, "name")).empty()) {
    return locked;
  }
  return std::nullopt;
}

// The catalogue's keys, then the two that stand for "another product" and "not known", which the
// model may answer whatever the catalogue holds. The catalogue is kept in a local because items()
// only refers to its object; called on a temporary it would dangle during the loop.
std::vector<std::string> product_keys(const Json& config) {
  std::vector<std::string> keys;
  const Json catalog = product_classifier::product_catalog(config);
  for (const auto& [key, entry] : catalog.items()) {
    keys.push_back(key);
  }
  keys.emplace_back("other");
  keys.emplace_back(kUnknownProductKey);
  return keys;
}

std::string system_prompt(const AnalysisSettings& settings, const Json& config,
                          const std::optional<Json>& lock) {
  const auto core = clip_duration::analysis_core_duration_bounds(config);
  const auto final_range = clip_duration::clip_duration_bounds(config, "analysis");
  // The preferred lengths are pulled into the range a finished clip must meet, so the prompt can't
  // contradict itself. With a final range of 60 to 180, settings of 30 and 240 become 60 and 180.
  // The second clamp starts at the preferred minimum, so 90 and 70 become 90 and 90 rather than a
  // reversed range.
  const double preferred_minimum =
      std::clamp(settings.preferred_minimum_clip_seconds, final_range.minimum, final_range.maximum);
  const double preferred_maximum =
      std::clamp(settings.preferred_maximum_clip_seconds, preferred_minimum, final_range.maximum);
  // A missing limit throws here, while the prompt is built. analyze_transcript builds it before
  // its first write, so the error leaves an existing record untouched and shows up in a dry run as
  // well.
  const double maximum_clips =
      required(settings.maximum_clips_per_segment, "maximum_clips_per_segment");
  const double minimum_score = required(settings.minimum_score, "minimum_score");
  const auto keys = product_keys(config);

  // Shown to the model as the pattern to copy. Its product_key holds the whole list of allowed
  // keys, so the example also states the choice.
  const Json example = {{"product_key", fmt::format("{}", fmt::join(keys, "、"))},
                        {"product_name", "字幕确认的产品名称，无法确认时填写未知产品"},
                        {"overall_summary", "本分段内容概述"},
                        {"clips", Json::array({{{"start", 12.3},
                                                {"end", 68.5},
                                                {"score", 90},
                                                {"types", Json::array({"痛点", "产品演示"})},
                                                {"recommended_use", "千川"},
                                                {"title", "片段标题"},
                                                {"summary", "片段内容摘要"},
                                                {"reason", "入选理由"},
                                                {"risk_flags", Json::array()}}})}};
  std::vector<std::string> product_rules;
  const Json catalog = product_classifier::product_catalog(config);
  for (const auto& [key, entry] : catalog.items()) {
    // Needs display_name as a string in each catalogue entry; a value of another type throws.
    product_rules.push_back("- 明确是" + entry["display_name"].get<std::string>() + "：" + key);
  }
  product_rules.emplace_back("- 明确属于目录外的其他产品：other");
  product_rules.emplace_back("- 无法确认：unknown");

  const std::string core_minimum = prompt_number(core.minimum);
  const std::string core_maximum = prompt_number(core.maximum);
  // The blanks are filled by position: clip limit, core bounds, final bounds, preferred bounds,
  // core bounds again, minimum score, example, types, uses, product rules. A blank added to the
  // text needs its argument at the same place in the list. The example goes in as an argument, so
  // its JSON braces need no escaping.
  std::string prompt = fmt::format(
      "你是中文电商直播切片导演，负责任何品类商品的直播。你要从字幕中挑选能够独立看懂、"
      "适合千川投放或自然流发布的高价值片段。\n\n"
      "内容规则：\n"
      "- 只使用字幕中真实出现的内容；\n"
      "- 不得添加字幕没有的产品功效、成分、安全性承诺或优惠信息；\n"
      "- 所有时间都必须取自字幕时间轴；\n"
      "- 每个片段语义完整，不得在一句话中间开始或结束；\n"
      "- 排除打招呼、感谢下单、无意义的重复叫卖、长时间闲聊，以及离开上下文就无法理解的片段。\n\n"
      "优先级：\n"
      "1. 明确的痛点及其解决方案；\n"
      "2. 完整的产品操作或效果演示；\n"
      "3. 用户提问及其完整解答；\n"
      "4. 异议处理、信任建立、对比和避坑知识；\n"
      "5. 有上下文支撑的购买理由和行动号召。\n\n"
      "硬性要求：\n"
      "- 只输出一个JSON对象，不要Markdown，不要解释；\n"
      "- 最多输出{}个片段；\n"
      "- 核心时长必须在{}到{}秒之间；系统会补充语义结尾和自然缓冲，最终成片必须在{}到{}秒"
      "（1到3分钟）之间，这是硬性限制，不是偏好；\n"
      "- 优先选择{}到{}秒的紧凑片段；不得为了凑时长截断完整表达，也不得为了凑满60秒加入无关内容；\n"
      "- 完整内容短于{}秒时不要生成候选；超过{}秒的内容只有先在自然句末结束时才能保留；\n"
      "- 结束点必须落在一句完整的话说完的位置。系统会在结束点后追加一小段自然缓冲，"
      "因此绝不能把下一句话的开头作为结束点；\n"
      "- 只输出评分不低于{}的候选，评分范围0到100；\n"
      "- risk_flags只填写字幕中可见的风险，例如“功效表述需复核”“价格可能过期”“存在绝对化用语”，"
      "没有风险时返回空列表。\n\n"
      "JSON结构必须与下例一致：\n{}\n\n"
      "types只能从以下类型中选择：{}。\n"
      "recommended_use只能是：{}。\n\n"
      "产品键规则：\n{}",
      prompt_number(maximum_clips), core_minimum, core_maximum, prompt_number(final_range.minimum),
      prompt_number(final_range.maximum), prompt_number(preferred_minimum),
      prompt_number(preferred_maximum), core_minimum, core_maximum, prompt_number(minimum_score),
      json_text::dump_spaced(example), fmt::join(kClipTypes, "、"),
      fmt::join(kRecommendedUses, "、"), fmt::join(product_rules, "\n"));
  if (lock) {
    const std::string key = text::trim(text_or(*lock, "key"));
    const std::string name = text::trim(text_or(*lock, "name"));
    prompt += fmt::format(
        "\n\n整场直播识别器已锁定本场主推产品：{}（{}）。product_key必须是{}，product_name必须是{}"
        "。"
        "主播提到、比较或解答其他产品的问题不代表更换产品，不得用其他产品替换主推产品。",
        name, key, key, name);
  }
  return prompt;
}

// Notes what was asked for beside what answered. The reply's own model name counts when it is a
// text that isn't empty, otherwise the requested one. fallback is true only when the provider
// derived from that name is known and differs from the one wanted; "unknown" proves nothing and
// gives false.
Json model_request_record(const Json& reply, const AnalysisSettings& settings, std::int64_t attempt,
                          double elapsed) {
  const std::string wanted = requested_provider(settings);
  const std::string requested = requested_model(settings);
  const Json* answered = member(reply, "model");
  const std::string model =
      answered != nullptr && answered->is_string() && !answered->get<std::string>().empty()
          ? answered->get<std::string>()
          : requested;
  const std::string actual = provider_for_model(Json(model));
  const Json* id = member(reply, "id");
  return Json{{"response_id", id != nullptr ? *id : Json(nullptr)},
              {"requested_provider", wanted},
              {"requested_model", requested},
              {"actual_provider", actual},
              {"model", model},
              {"fallback", actual != "unknown" && actual != wanted},
              {"elapsed_seconds", numbers::round_decimals(elapsed, 3)},
              {"usage", reply_usage(reply)},
              {"attempt", attempt}};
}

// Has a "provider" member, which model_request_record leaves out; analyze_transcript tells a local
// result by it. The attempt is the configured number of tries, so 3 when retry_attempts is 3, and
// 1 when it isn't set.
Json local_request_record(const AnalysisSettings& settings, const std::string& reason) {
  return Json{{"provider", kLocalFallback},
              {"requested_provider", requested_provider(settings)},
              {"requested_model", requested_model(settings)},
              {"actual_provider", kLocalFallback},
              {"model", kLocalRulesModel},
              {"fallback", true},
              {"fallback_reason", reason},
              {"attempt", settings.retry_attempts ? Json(*settings.retry_attempts) : Json(1)}};
}

bool unusable_provider(const std::string& provider) {
  return provider.empty() || provider == "unknown" || provider == kLocalFallback;
}

// Sums up who ranked the clips and who reviewed them, for number_kept_clips to attach to each kept
// clip. The main provider comes from actual_provider, then provider, then "unknown".
Json selection_provenance(const Json& request, const Json& review,
                          const AnalysisSettings& settings) {
  std::string main = text_or(request, "actual_provider");
  if (main.empty()) {
    main = text_or(request, "provider", "unknown");
  }
  main = text::to_lower(main);
  const std::string review_provider = text_or(review, "actual_provider", "unknown");
  // Three answers: null when no comparison can be made, else true or false. A review that isn't
  // completed, or a side that is empty, unknown or the local rules, leaves null, so a reader must
  // not take null for false.
  Json distinct = nullptr;
  if (text_or(review, "status") == "completed" && !unusable_provider(main) &&
      !unusable_provider(review_provider)) {
    distinct = main != review_provider;
  }
  const bool fallback = boolean_or(request, "fallback", false);
  // The local case is tested first because local_request_record sets fallback to true as well; the
  // other way round, local results would be labelled as the global ranker.
  const std::string ranker = main == kLocalFallback ? "local_fallback"
                             : fallback             ? "fallback_global_ranker"
                                                    : "pro_segment_ranker";
  const Json* review_model = member(review, "model");
  return Json{
      {"ranker", ranker},
      {"requested_provider", text_or(request, "requested_provider", requested_provider(settings))},
      {"requested_model", text_or(request, "requested_model", requested_model(settings))},
      {"actual_provider", main},
      {"actual_model", member(request, "model") != nullptr ? request["model"] : Json(nullptr)},
      {"fallback", fallback},
      {"independent_review_provider", review_provider},
      {"independent_review_model", review_model != nullptr ? *review_model : Json(nullptr)},
      {"independent_review_provider_distinct", distinct}};
}

void write_quietly(const fs::path& path, const Json& record) {
  try {
    utils::write_json(path, record);
  } catch (const std::exception&) {
    // The analysis's own failure is what the caller must see.
  }
}

}  // namespace

// Gives back the document with its segments replaced by cleaned lines and its other members kept.
// Problems with the file or its structure become AnalyzerError, while a single bad entry is only
// left out.
AnalysisTranscript read_transcript(const fs::path& path) {
  const fs::path resolved = utils::resolve_path(path);
  std::error_code missing;
  if (!fs::exists(resolved, missing)) {
    throw AnalyzerError("字幕文件不存在：" + resolved.string());
  }
  Json document;
  try {
    document = json_text::read_file(resolved);
  } catch (const json_text::JsonSyntaxError& error) {
    throw AnalyzerError("transcript.json格式错误：第" + std::to_string(error.line()) + "行");
  } catch (const std::exception& error) {
    throw AnalyzerError(std::string("无法读取字幕：") + error.what());
  }
  if (!document.is_object()) {
    throw AnalyzerError("字幕根节点必须是JSON对象");
  }
  const Json* stored = member(document, "segments");
  if (stored == nullptr || !stored->is_array()) {
    throw AnalyzerError("字幕缺少segments数组");
  }
  Json lines = Json::array();
  for (const auto& entry : *stored) {
    if (!entry.is_object()) {
      continue;
    }
    const auto start = member(entry, "start") ? numbers::to_float(entry["start"]) : std::nullopt;
    const auto end = member(entry, "end") ? numbers::to_float(entry["end"]) : std::nullopt;
    const Json* raw_text = member(entry, "text");
    const std::string line_text =
        text::collapse_whitespace(raw_text != nullptr ? json_text::as_text(*raw_text) : "");
    // Tested on the values before rounding. An entry from 12.3456 to 15 with the text " a  b " is
    // kept as 12.346, 15 and "a b"; one from 5 to 5, one with a negative start or one with blank
    // text is dropped.
    if (!start || !end || *start < 0 || *end <= *start || line_text.empty()) {
      continue;
    }
    lines.push_back(Json{{"start", numbers::round_decimals(*start, 3)},
                         {"end", numbers::round_decimals(*end, 3)},
                         {"text", line_text}});
  }
  // Entries may all have been dropped above; the error stops the run before a model is asked about
  // nothing.
  if (lines.empty()) {
    throw AnalyzerError("字幕中没有可分析的有效内容");
  }
  document["segments"] = std::move(lines);
  return AnalysisTranscript{resolved, std::move(document)};
}

clip_duration::DurationBounds analysis_clip_limits(const Json& config) {
  return clip_duration::analysis_core_duration_bounds(config);
}

// analyze_transcript calls this for the signature and request_model_analysis calls it again for
// the request. The same inputs must give the same texts, or the signature would describe a prompt
// that wasn't sent. The context of the previous segment is a block of its own, left out when
// empty, and a blank line parts the blocks.
std::pair<std::string, std::string> build_prompts(const AnalysisTranscript& transcript,
                                                  const AnalysisSettings& settings,
                                                  const Json& config,
                                                  const std::optional<Json>& locked_product) {
  std::string system = system_prompt(settings, config, complete_lock(locked_product));
  std::vector<std::string> blocks;
  if (!transcript.previous_context.empty()) {
    blocks.push_back(std::string(kContextHeader) + "\n" +
                     context::context_prompt_text(transcript.previous_context));
  }
  blocks.push_back(std::string(kSegmentHeader) + "\n" + transcript_prompt_text(transcript.lines()));
  return {std::move(system), fmt::format("{}", fmt::join(blocks, "\n\n"))};
}

std::string analysis_request_signature(const std::string& system_prompt,
                                       const std::string& user_prompt, const Json& config) {
  const Json* analysis = member(config, "analysis");
  const Json* review = member(config, "candidate_review");
  // The whole analysis and candidate_review sections go in, not just what the prompts show, so
  // changing retry_attempts alone already gives a new signature. A missing candidate_review is
  // written as an empty object and therefore signs the same as an empty one.
  const Json request = {{"signature_version", ANALYSIS_CACHE_SIGNATURE_VERSION},
                        {"strategy_version", ANALYSIS_STRATEGY_VERSION},
                        {"system_prompt", system_prompt},
                        {"user_prompt", user_prompt},
                        {"analysis", analysis != nullptr ? *analysis : Json(nullptr)},
                        {"candidate_review", review != nullptr ? *review : Json::object()}};
  return digest::sha256_hex(json_text::dump_canonical(request));
}

std::pair<Json, Json> request_model_analysis(const AnalysisTranscript& transcript,
                                             const AnalysisSettings& settings, const Json& config,
                                             const logging::Logger& logger,
                                             const std::optional<Json>& locked_product,
                                             const Timing& timing) {
  // These two limits aren't needed for the prompts, so this is where their absence is noticed. The
  // error is a ValueError, which analyze_transcript records as a failure instead of turning to the
  // local rules.
  const std::int64_t attempts = required(settings.retry_attempts, "retry_attempts");
  const std::int64_t max_tokens = required(settings.max_output_tokens, "max_output_tokens");
  auto client = chat::create_client(config, "analysis", transcript.cloud_ai_task_id());
  const auto [system, user] = build_prompts(transcript, settings, config, locked_product);
  const std::vector<std::string> valid_keys = product_keys(config);
  // The normaliser puts a locked key in place whatever the catalogue holds, so validation
  // accepts what the normaliser may give: the catalogue's keys and the lock's.
  std::vector<std::string> accepted_keys = valid_keys;
  // Takes the key even when the lock has no name, unlike complete_lock, so the answer is accepted
  // with a key the prompt never demanded.
  if (locked_product) {
    const std::string locked_key = text::trim(text_or(*locked_product, "key"));
    if (!locked_key.empty()) {
      accepted_keys.push_back(locked_key);
    }
  }

  chat_client::ChatRequest request;
  request.model = requested_model(settings);
  request.max_tokens = static_cast<int>(max_tokens);
  request.thinking = Json{{"type", settings.thinking}};

  // A refused key throws AnalyzerError, the same type as running out of attempts below, so both
  // can lead to the local rules in analyze_transcript. rejects names the two error types that mark
  // an answer as malformed rather than a request as failed.
  const model_retry::Policy policy{
      .attempts = attempts,
      .longest_wait = std::chrono::seconds(8),
      .repair = kRepair,
      .messages = {.calling = "调用豆包Seed 2.1 Pro分析",
                   .rejected = "模型输出未通过结构校验，准备重试",
                   .request_failed = "分析模型请求失败，准备重试",
                   .cloud_failed = "云端分析请求失败，按相同输入重试"},
      .rejects = &model_retry::is_any_of<AnalyzerError, ModelRecordError>,
      .refused_key = [] { throw AnalyzerError("云端分析模型密钥无效或已失效"); },
      .retry_any_failure = false};
  std::pair<Json, Json> result;
  const auto outcome = model_retry::ask(
      *client, request, system, user, policy,
      [&](const model_retry::Reply& reply) {
        // Extracts, normalises, then validates; each step may throw. The pair is assigned only
        // after both of its halves exist, so a bad reply leaves no half-filled result.
        const Json payload = extract_json_object(chat::response_content(reply.body));
        result = {validate_model_analysis(
                      normalize_model_payload(payload, locked_product, valid_keys), accepted_keys),
                  model_request_record(reply.body, settings, reply.attempt, reply.elapsed_seconds)};
      },
      logger, *timing.clock, *timing.sleeper);
  // A negative attempt count is shown as 0 in the message: -1 reads as zero tries, 3 as three.
  if (!outcome.answered) {
    throw AnalyzerError("豆包Seed 2.1 Pro分析失败，已重试" +
                        std::to_string(std::max<std::int64_t>(attempts, 0)) + "次：" +
                        outcome.last_error);
  }
  return result;
}

// The record lies in the transcript's own folder, one per segment. The reuse test, the writes and
// the session manifest all get the path from here.
fs::path output_path_for_transcript(const fs::path& transcript) {
  return transcript.parent_path() / kAnalysisFile;
}

std::string local_time_iso(const platform::Clock& clock) {
  return time_text::local_iso(clock.now());
}

std::string utc_time_iso(const platform::Clock& clock) { return time_text::utc_iso(clock.now()); }

namespace {

// The record as it stands while the model is asked.
Json processing_record(const AnalysisTranscript& transcript, const std::string& signature,
                       const std::string& provider, const std::string& model,
                       std::chrono::system_clock::time_point started) {
  // Most fields the finished record will have are present from the start as null, 0 or empty
  // lists, so a reader meets them whatever the status; product_resolution joins only on
  // completion. Both start times come from one instant and can't disagree.
  return {{"schema_version", 1},
          {"strategy_version", ANALYSIS_STRATEGY_VERSION},
          {"request_signature", signature},
          {"status", "processing"},
          {"source_transcript", transcript.path.string()},
          {"provider", provider},
          {"requested_model", model},
          {"started_at", time_text::local_iso(started)},
          {"started_at_utc", time_text::utc_iso(started)},
          {"ended_at", nullptr},
          {"ended_at_utc", nullptr},
          {"request", nullptr},
          {"product_key", nullptr},
          {"product_name", nullptr},
          {"overall_summary", nullptr},
          {"clip_count", 0},
          {"clips", Json::array()},
          {"rejected_clips", Json::array()},
          {"error", nullptr}};
}

// Numbers the kept clips 1, 2, ... (keeping the model's own id when it differs) and marks
// how they were selected.
void number_kept_clips(Json& kept, const Json& provenance) {
  // The old id is copied before it is overwritten. Kept clips with the ids 3 and 2 become 1 and 2:
  // the first gets analysis_candidate_id 3, the second gets none because its id stayed the same.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Json& clip = kept[i];
    const Json previous = clip["id"];
    clip["id"] = i + 1;
    if (previous != clip["id"]) {
      clip["analysis_candidate_id"] = previous;
    }
    clip["selection_provenance"] = provenance;
  }
}

// The product the record names: the session's lock when there is one, else the model's
// answer. Sets product_key and product_name in `record`; returns the product_resolution.
Json resolve_record_product(Json& record, const std::optional<Json>& lock, const Json& answer) {
  // Expects a lock that has passed complete_lock, so key and name aren't blank. approval_safe
  // carries over only as a JSON boolean; a missing value or the text "true" gives false, and a
  // product named by the model alone is never marked as approved.
  if (lock) {
    const Json* approval = member(*lock, "approval_safe");
    record["product_key"] = text::trim(text_or(*lock, "key"));
    record["product_name"] = text::trim(text_or(*lock, "name"));
    return {{"mode", "session_lock"},
            {"source", member(*lock, "source") ? (*lock)["source"] : Json(nullptr)},
            {"confidence", member(*lock, "confidence") ? (*lock)["confidence"] : Json(nullptr)},
            {"approval_safe",
             approval != nullptr && approval->is_boolean() ? approval->get<bool>() : false}};
  }
  record["product_key"] = answer["product_key"];
  record["product_name"] = answer["product_name"];
  return {{"mode", "model_only"},
          {"source", "deepseek"},
          {"confidence", nullptr},
          {"approval_safe", false}};
}

}  // namespace

// Returns the completed record, a reused one, or a short summary for a dry run. Everything up to
// the first write can throw without touching the stored record; from then on an exception marks
// the record as failed and still reaches the caller.
Json analyze_transcript(const fs::path& transcript_path, const Json& config,
                        const logging::Logger& logger, const AnalyzeOptions& options,
                        const std::optional<Json>& locked_product, const Timing& timing) {
  const AnalysisSettings settings = analysis_settings::analysis_settings(config);
  AnalysisTranscript transcript = read_transcript(transcript_path);
  transcript.previous_context = context::previous_transcript_segments(
      transcript.path, settings.cross_segment_context_segments);
  if (!transcript.previous_context.empty()) {
    logger->info("已读取上一个录制分段末尾语境：{}句", transcript.previous_context.size());
  }
  const fs::path output = output_path_for_transcript(transcript.path);
  const auto [system, user] = build_prompts(transcript, settings, config, locked_product);
  const std::string signature = analysis_request_signature(system, user, config);

  // All three tests must hold: a record left as processing or failed is asked again, and so is one
  // whose prompts or settings have changed. This comes before the dry-run test, so a dry run
  // without force returns the completed record when there is a match.
  if (!options.force) {
    const Json stored = utils::read_optional_json_object(output);
    const Json* strategy = member(stored, "strategy_version");
    const double version = strategy != nullptr ? numbers::to_float(*strategy).value_or(0.0) : 0.0;
    if (text_or(stored, "status") == "completed" && version >= ANALYSIS_STRATEGY_VERSION &&
        text_or(stored, "request_signature") == signature) {
      logger->info("复用已完成的片段分析：{}", output.string());
      return stored;
    }
  }
  // Placed ahead of the provider check, the first write and the model request, so a dry run reads
  // the transcript and builds the prompts but changes no record and sends nothing.
  if (options.dry_run) {
    return Json{{"status", "dry_run"},
                {"segment_count", transcript.lines().size()},
                {"system_prompt_characters", text::length(system)},
                {"user_prompt_characters", text::length(user)},
                {"request_signature", signature}};
  }

  // Both are fetched before the write below, so a configuration without them doesn't replace an
  // earlier record.
  const std::string provider = required(settings.provider, "provider");
  const std::string model = required(settings.model, "model");
  const auto started = timing.clock->now();
  Json record = processing_record(transcript, signature, provider, model, started);
  // Written before the model is asked. If the process dies meanwhile, the file says "processing",
  // which the reuse test doesn't accept, and the next run starts over.
  utils::write_json(output, record);
  const auto lock = complete_lock(locked_product);
  try {
    Json answer;
    Json request;
    try {
      // std::tie assigns to variables declared outside the inner try, because the fallback fills
      // the same two and the steps after it use them whichever way they were made.
      std::tie(answer, request) =
          request_model_analysis(transcript, settings, config, logger, locked_product, timing);
    } catch (const AnalyzerError& error) {
      // The rethrow leaves the inner handler and lands in the outer one, which writes the failed
      // record. Errors other than AnalyzerError skip the fallback and go there directly.
      if (!settings.fallback_to_local_rules) {
        throw;
      }
      const std::string reason = logging::loggable_text(error.what());
      logger->warn("豆包Seed 2.1 Pro连续失败，改用保守本地兜底：{}", reason);
      answer = local_fallback_analysis(transcript, config, locked_product);
      request = local_request_record(settings, reason);
    }
    // The local rules' clips pass through the same validation and review as the model's, so a
    // fallback gets no easier terms.
    auto [validated, rejected] = validate_and_deduplicate(answer, transcript, config);
    auto [kept, review_rejected, review] =
        review_candidates(std::move(validated), transcript, config, logger, timing);
    // Clips turned down by the review join those that failed validation, so rejected_clips lists
    // both, the validation's first.
    for (auto& clip : review_rejected) {
      rejected.push_back(std::move(clip));
    }
    // Must precede the copy of request into the record further down, or the stored request would
    // lack its review.
    request["candidate_review"] = review;
    const Json provenance = selection_provenance(request, review, settings);
    number_kept_clips(kept, provenance);
    const auto ended = timing.clock->now();
    record["status"] = "completed";
    record["ended_at"] = time_text::local_iso(ended);
    record["ended_at_utc"] = time_text::utc_iso(ended);
    record["request"] = request;
    Json resolution = resolve_record_product(record, lock, answer);
    record["overall_summary"] = answer["overall_summary"];
    record["clip_count"] = kept.size();
    record["clips"] = std::move(kept);
    record["rejected_clips"] = std::move(rejected);
    // Only a local result carries "provider" here; a model result keeps the configured provider
    // that processing_record wrote.
    if (text_or(request, "provider") == kLocalFallback) {
      record["provider"] = kLocalFallback;
    }
    record["product_resolution"] = std::move(resolution);
    utils::write_json(output, record);
    logger->info("片段分析完成：保留{}个，拒绝{}个", record["clip_count"].get<std::size_t>(),
                 record["rejected_clips"].size());
    return record;
  } catch (const std::exception& error) {
    // A failure of the final write also ends here, so status may go from "completed" back to
    // "failed". The quiet write lets the rethrow below pass on the first error even when the disk
    // is the problem.
    const auto ended = timing.clock->now();
    record["status"] = "failed";
    record["ended_at"] = time_text::local_iso(ended);
    record["ended_at_utc"] = time_text::utc_iso(ended);
    record["error"] = logging::loggable_text(error.what());
    write_quietly(output, record);
    throw;
  }
}

std::vector<fs::path> find_session_transcripts(const fs::path& session) {
  const fs::path folder = utils::resolve_path(session);
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw AnalyzerError("会话目录不存在：" + folder.string());
  }
  const fs::path processed = session_layout::processed_folder(folder);
  if (!fs::is_directory(processed, error)) {
    throw AnalyzerError("会话还没有processed目录");
  }
  std::vector<fs::path> transcripts;
  // Takes only folders with a segment's name that hold a regular transcript file. A segment not
  // yet transcribed is passed over without an error; only a session with none at all fails.
  for (const auto& entry : fs::directory_iterator(processed)) {
    const fs::path candidate = entry.path() / session_layout::kTranscriptFileName;
    if (session_layout::is_segment_name(entry.path().filename().string()) &&
        fs::is_regular_file(candidate, error)) {
      transcripts.push_back(candidate);
    }
  }
  // A directory is listed in no fixed order. Sorting makes runs repeatable and settles which
  // segment is the first to name the session's product.
  std::sort(transcripts.begin(), transcripts.end());
  if (transcripts.empty()) {
    throw AnalyzerError("没有找到可分析的transcript.json");
  }
  return transcripts;
}

// One segment's failure doesn't stop the others: it is logged, recorded in the manifest, and the
// loop goes on. Errors before the loop, such as a missing session folder, do reach the caller.
Json analyze_session(const fs::path& session, const Json& config, const logging::Logger& logger,
                     const AnalyzeOptions& options, const Timing& timing) {
  const bool dry_run = options.dry_run;
  const auto transcripts = find_session_transcripts(session);
  const fs::path folder = utils::resolve_path(session);
  const AnalysisSettings settings = analysis_settings::analysis_settings(config);
  session_run::SessionRunManifest manifest(
      session_layout::processed_folder(folder) / kManifestFile, folder, transcripts.size(),
      *timing.clock,
      Json{{"provider", settings.provider.value_or("")}, {"model", requested_model(settings)}},
      Json{{"total_clips", 0}},
      dry_run ? session_run::RunMode::dry_run : session_run::RunMode::normal);
  manifest.write();
  std::optional<Json> product = product_classifier::read_locked_product(folder, config);
  std::int64_t total_clips = 0;
  for (const auto& transcript : transcripts) {
    const std::string segment = transcript.parent_path().filename().string();
    try {
      // Tried for each segment until a product is found; afterwards the same lock serves all later
      // segments.
      if (!product) {
        product = product_classifier::resolve_session_product(folder, transcript, config, logger);
      }
      Json analysis = analyze_transcript(transcript, config, logger, options, product, timing);
      if (!dry_run) {
        // The last resort for a session still without a lock: the product comes from this
        // segment's analysis, and later segments are analysed with it if one results. The product
        // is then applied to the analysis even when it was known before the request. A dry run
        // skips both, having no real analysis to work on.
        if (!product) {
          product = product_classifier::lock_from_model_result(folder, analysis, config, logger);
        }
        analysis = product_classifier::apply_product_to_analysis(
            analysis, output_path_for_transcript(transcript), product);
      }
      // A dry-run summary has no clip_count and counts as 0. Segments with 4 and 3 clips bring the
      // total to 7; a failed segment adds nothing.
      const std::int64_t clips =
          numbers::to_int_truncated(analysis.value("clip_count", Json(0))).value_or(0);
      total_clips += clips;
      manifest.field("total_clips") = total_clips;
      manifest.record_success(Json{{"segment", segment},
                                   {"status", analysis.value("status", Json(nullptr))},
                                   {"clip_count", clips},
                                   {"analysis", output_path_for_transcript(transcript).string()}});
    } catch (const std::exception& error) {
      const std::string reason = logging::loggable_text(error.what());
      logger->error("片段分析失败：{} | {}", segment, reason);
      manifest.record_failure(segment, reason);
    }
  }
  // Bound as a reference but returned by value, so the caller's copy outlives the manifest.
  const Json& finished = manifest.finish();
  logger->info("会话分析结束：成功{}，失败{}，候选{}", manifest.completed_segments(),
               manifest.failed_segments(), total_clips);
  return finished;
}

// In cloud mode the account is checked and no model list is asked for; otherwise the key is tried
// by listing the models, which must include the configured one. Returns true or throws, never
// false.
bool check_api_key(const Json& config, const logging::Logger& logger) {
  if (account_session::cloud_mode_enabled(config)) {
    Json account;
    try {
      cloud_gateway::CloudGateway gateway(config);
      account = gateway.account();
    } catch (const account_session::CloudGatewayError& error) {
      throw AnalyzerError(std::string("Vosketra账号验证失败：") + error.what());
    }
    const std::string email = text::trim(text_or(object_or_empty(account, "user"), "email"));
    logger->info("Vosketra云端账号验证成功：{}",
                 email.empty() ? std::string("已登录") : logging::loggable_text(email));
    return true;
  }
  auto client = chat::create_direct_client(config, "analysis");
  std::vector<std::string> models;
  try {
    models = client->list_models();
  } catch (const chat_client::ChatAuthenticationError&) {
    throw AnalyzerError("DeepSeek拒绝了API Key，请确认复制完整");
  } catch (const chat_client::ChatConnectionError& error) {
    throw AnalyzerError(std::string("无法连接DeepSeek API：") + error.what());
  } catch (const chat_client::ChatStatusError& error) {
    throw AnalyzerError("DeepSeek API返回错误：HTTP " + std::to_string(error.status()));
  } catch (const chat_client::ChatRateLimitError&) {
    throw AnalyzerError("DeepSeek API返回错误：HTTP 429");
  }
  std::sort(models.begin(), models.end());
  logger->info("DeepSeek API Key验证成功");
  logger->info("可用模型：{}", logging::loggable_text(fmt::format("{}", fmt::join(models, ", "))));
  const std::string model = requested_model(analysis_settings::analysis_settings(config));
  // The name must match exactly, including case. A configuration without a model gives "", which
  // fails here unless the list holds an empty name.
  if (std::find(models.begin(), models.end(), model) == models.end()) {
    throw AnalyzerError("配置模型不在账户可用列表中：" + model);
  }
  return true;
}

void configure_api_key() {
  auto entered = platform::read_hidden_line("请输入DeepSeek API Key（输入内容不会显示）：");
  if (!entered) {
    throw AnalyzerError("没有读取到API Key");
  }
  std::string key = text::trim(*entered);
  // The local copies are cleared once stored, so the key does not linger in freed memory.
  std::fill(entered->begin(), entered->end(), '\0');
  // The text as entered is already cleared, so only the trimmed copy is left to clear, on success
  // and on failure alike. The catch takes any exception for that purpose and passes it on
  // unchanged.
  try {
    model_key::store_api_key(key);
  } catch (...) {
    std::fill(key.begin(), key.end(), '\0');
    throw;
  }
  std::fill(key.begin(), key.end(), '\0');
}

}  // namespace vosketra::analyzer
