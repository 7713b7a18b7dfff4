/*
 * Corrects the text of a session's subtitle lines with a chat model. correct_session runs
 * correct_transcript on the segments in path order and keeps a manifest. correct_transcript cleans
 * the lines, keeps a backup, applies the learned vocabulary, selects lines and sends them in
 * batches through request_correction, whose replies must repeat the batch's ids exactly. The line
 * id given by read_transcript ties all these steps together. The corrected files are written only
 * after every batch has succeeded, the report last, because its completed status lets a later run
 * skip the work.
 */
#include "speech/corrector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/chat.hpp"
#include "speech/context.hpp"
#include "speech/model_retry.hpp"
#include "speech/transcriber.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::corrector {
namespace {

namespace fs = std::filesystem;

// Handed to the retry policy as its repair text: it tells the model that its last output failed
// the JSON check and asks for all ids again.
constexpr std::string_view kRepairSentence =
    "上一次校对输出未通过JSON结构校验。请重新返回全部ID的完整JSON，不得添加Markdown或解释。";
// A line whose avg_logprob lies below this becomes a candidate; unlike confidence_threshold, it is
// not read from the configuration.
constexpr double kLogprobThreshold = -0.35;

// Returns a reference in every case, so a missing key or a non-object refers to one shared null
// that outlives the call. Otherwise the result lives only as long as object.
const Json& member(const Json& object, const char* key) {
  static const Json absent;
  return object.is_object() && object.contains(key) ? object[key] : absent;
}

bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

// Unlike json_text::text_or, an empty text stays as it is: only missing or null falls back.
std::string present_text_or(const Json& section, const char* key, const std::string& fallback) {
  const Json& value = member(section, key);
  return value.is_null() ? fallback : json_text::as_text(value);
}

// An integer as it stands, a float by its whole part.
std::int64_t count_or(const Json& section, const char* key, std::int64_t fallback) {
  const Json& value = member(section, key);
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  return fallback;
}

// Checks the type but not the range; correction_settings clamps the ratio itself.
double fraction_or(const Json& section, const char* key, double fallback) {
  const Json& value = member(section, key);
  return is_number(value) ? value.get<double>() : fallback;
}

// Each entry's trimmed text, in order; empty ones only when `keep_empty`.
std::vector<std::string> trimmed_texts(const Json& entries, bool keep_empty) {
  std::vector<std::string> texts;
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      std::string value = text::trim(json_text::as_text(entry));
      if (keep_empty || !value.empty()) {
        texts.push_back(std::move(value));
      }
    }
  }
  return texts;
}

// A time that is not a number prints as 0.000 instead of failing the whole prompt.
std::string time_3(const Json& value) {
  return fmt::format("{:.3f}", is_number(value) ? value.get<double>() : 0.0);
}

// Gives lines such as "[3] [12.000-15.500] text". The id may also be a text: context from the
// previous segment carries ids such as P-2, which differ from the numeric ids the model has to
// return.
std::string prompt_line(const Json& line) {
  return fmt::format("[{}] [{}-{}] {}", json_text::as_text(member(line, "id")),
                     time_3(member(line, "start")), time_3(member(line, "end")),
                     json_text::as_text(member(line, "text")));
}

std::string prompt_block(std::string_view heading, const Json& lines) {
  std::string block(heading);
  for (const auto& line : lines) {
    block += "\n" + prompt_line(line);
  }
  return block;
}

// Configured terms come first, then the learned ones, and a repeated term keeps its first place.
// Empty entries, which correction_settings lets through for the glossary, are dropped here.
std::vector<std::string> glossary_terms(const CorrectionSettings& settings, const Json& config) {
  std::vector<std::string> terms;
  auto add = [&](const std::string& term) {
    if (!term.empty() && std::find(terms.begin(), terms.end(), term) == terms.end()) {
      terms.push_back(term);
    }
  };
  for (const auto& term : settings.glossary) {
    add(term);
  }
  for (const auto& term : vocabulary::learned_correct_terms(config)) {
    add(term);
  }
  return terms;
}

// The three keys are present in every record; a count that the reply lacks or gives as something
// other than a number is null, so the report keeps one shape.
Json usage_record(const Json& reply) {
  const Json& usage = member(reply, "usage");
  Json record = Json::object();
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
    const Json& value = member(usage, key);
    record[key] = value.is_number() ? value : Json(nullptr);
  }
  return record;
}

// A loose whole number: an integer, a float without fraction, or a text of digits.
std::optional<std::int64_t> loose_integer(const Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Accepts 4.0 as 4 but refuses 4.5, infinity and NaN, because cutting off a fraction would
    // turn a wrong id into a plausible one.
    if (std::isfinite(number) && std::floor(number) == number) {
      return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string digits = value.get<std::string>();
    // True for either sign. The sign is looked at again below, so "+12" gives 12 and "-3" gives
    // -3.
    const bool negative = !digits.empty() && (digits[0] == '-' || digits[0] == '+');
    const std::string body = negative ? digits.substr(1) : digits;
    // Up to 18 digits fit a 64-bit integer, so the conversion cannot overflow; a longer text is
    // refused instead of throwing.
    if (text::is_ascii_digits(body) && body.size() < 19) {
      const std::int64_t number = std::stoll(body);
      return digits[0] == '-' ? -number : number;
    }
  }
  return std::nullopt;
}

[[noreturn]] void schema_error(const std::string& detail) {
  throw CorrectionError("DeepSeek返回的JSON结构无效：" + detail);
}

std::string read_bytes(const fs::path& path) {
  auto bytes = json_text::read_text_file(path);
  if (!bytes) {
    throw CorrectionError("无法读取字幕：" + path.string());
  }
  return std::move(*bytes);
}

// The line must already hold id, start and end, as every line from read_transcript does, because
// they are read here without a test.
Json line_record(const Json& line, const std::string& before, const std::string& after) {
  return {{"id", line["id"]},
          {"start", line["start"]},
          {"end", line["end"]},
          {"before", before},
          {"after", after}};
}

// Takes the half-open range from begin to end and stops at the last line, so callers may pass an
// end beyond it: of 10 lines, 8 to 13 gives the last two.
Json slice(const Json& lines, std::size_t begin, std::size_t end) {
  Json out = Json::array();
  for (std::size_t i = begin; i < end && i < lines.size(); ++i) {
    out.push_back(lines[i]);
  }
  return out;
}

}  // namespace

// Turns the loosely typed section into settings with known types. A flag or number of the wrong
// type falls back to its default, while a text setting does so only when it is missing or null.
CorrectionSettings correction_settings(const Json& config) {
  const Json& section = member(config, "correction");
  const CorrectionSettings defaults;
  CorrectionSettings settings;
  const Json& enabled = member(section, "enabled");
  settings.enabled = enabled.is_boolean() ? enabled.get<bool>() : defaults.enabled;
  settings.provider = present_text_or(section, "provider", defaults.provider);
  settings.model = present_text_or(section, "model", defaults.model);
  settings.thinking = present_text_or(section, "thinking", defaults.thinking);
  // Only the word selective, in any letter case and with blanks around it, turns selection on;
  // every other value means that all lines are sent.
  settings.mode = text::to_lower(text::trim(present_text_or(section, "mode", "all"))) == "selective"
                      ? SelectionMode::selective
                      : SelectionMode::all;
  settings.confidence_threshold =
      fraction_or(section, "confidence_threshold", defaults.confidence_threshold);
  // The ratio and the minimum below both enter the cap on selected lines, so the ratio is held to
  // 0..1 and the minimum to 0 or more.
  settings.maximum_selected_ratio = std::clamp(
      fraction_or(section, "maximum_selected_ratio", defaults.maximum_selected_ratio), 0.0, 1.0);
  settings.minimum_selected_segments = std::max<std::int64_t>(
      0, count_or(section, "minimum_selected_segments", defaults.minimum_selected_segments));
  // Empty keywords have to go: the search in select_segments_for_correction moves on by the
  // keyword's length, and a length of zero would never end.
  settings.risk_keywords = trimmed_texts(member(section, "risk_keywords"), false);
  settings.glossary = trimmed_texts(member(section, "glossary"), true);
  settings.retry_attempts = count_or(section, "retry_attempts", defaults.retry_attempts);
  settings.max_output_tokens = count_or(section, "max_output_tokens", defaults.max_output_tokens);
  // Taken as configured; correct_transcript refuses 0 or less before the value is used as a
  // divisor.
  settings.batch_segments = count_or(section, "batch_segments", defaults.batch_segments);
  settings.cross_segment_context_segments =
      count_or(section, "cross_segment_context_segments", defaults.cross_segment_context_segments);
  // A negative count becomes 0 here because correct_transcript converts this value to an unsigned
  // size, where -1 would turn into a huge one.
  settings.context_segments =
      std::max<std::int64_t>(0, count_or(section, "context_segments", defaults.context_segments));
  return settings;
}

bool correction_enabled(const Json& config) { return correction_settings(config).enabled; }

// Only builds the paths and neither creates nor checks a file, so correct_session can use it to
// name a segment's report.
OutputPaths output_paths(const fs::path& transcript) {
  const fs::path folder = transcript.parent_path();
  return {folder / kBackupFile, folder / kReportFile, folder / "transcript.txt",
          folder / "subtitle.srt"};
}

// Collapses white space, then turns half-width marks into full-width ones byte by byte, which
// works on UTF-8 because its multi-byte characters contain no ASCII bytes. The full stop is left
// alone, so 3.5 stays as it is. Stored lines and model replies both pass through here, so a mark's
// width alone is not counted as a correction.
std::string normalize_text(std::string_view input) {
  std::string out;
  for (char c : text::collapse_whitespace(input)) {
    switch (c) {
      case ',':
        out += "，";
        break;
      case '?':
        out += "？";
        break;
      case '!':
        out += "！";
        break;
      case ':':
        out += "：";
        break;
      case ';':
        out += "；";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns the resolved path and the document with its segments replaced by the usable lines.
// Entries without numeric times, with a negative start, with an end not after the start or without
// text are dropped silently, and so are missing from the transcript that correct_transcript writes
// back. Only a result without any line is an error.
std::pair<fs::path, Json> read_transcript(const fs::path& path) {
  const fs::path resolved = utils::resolve_path(path);
  std::error_code missing;
  if (!fs::exists(resolved, missing)) {
    throw CorrectionError("字幕文件不存在：" + resolved.string());
  }
  Json document;
  try {
    document = json_text::read_file(resolved);
  } catch (const json_text::JsonSyntaxError& error) {
    throw CorrectionError("字幕JSON格式错误：第" + std::to_string(error.line()) + "行");
  } catch (const std::exception& error) {
    throw CorrectionError(std::string("无法读取字幕：") + error.what());
  }
  if (!document.is_object()) {
    throw CorrectionError("字幕根节点必须是JSON对象");
  }
  if (!document.contains("segments") || !document["segments"].is_array()) {
    throw CorrectionError("字幕缺少segments数组");
  }
  Json lines = Json::array();
  std::int64_t position = 0;
  for (const auto& stored : document["segments"]) {
    // Counted for skipped entries too, so an id is the entry's place in the stored array: when the
    // second of three entries is dropped, the ids are 1 and 3.
    ++position;
    if (!stored.is_object() || !is_number(member(stored, "start")) ||
        !is_number(member(stored, "end"))) {
      continue;
    }
    const double start = stored["start"].get<double>();
    const double end = stored["end"].get<double>();
    const std::string line_text = normalize_text(
        stored["text"].is_string() ? stored["text"].get<std::string>() : std::string());
    if (start < 0 || end <= start || line_text.empty()) {
      continue;
    }
    // Copies the stored entry first, so its other members, such as the confidence values used for
    // selection, are kept.
    Json line = stored;
    line["id"] = position;
    line["start"] = numbers::round_decimals(start, 3);
    line["end"] = numbers::round_decimals(end, 3);
    // Taken from the rounded times so that the three stored values agree: 1.0004 to 2.5006 becomes
    // 1.0, 2.501 and a duration of 1.501.
    line["duration"] =
        numbers::round_decimals(line["end"].get<double>() - line["start"].get<double>(), 3);
    line["text"] = line_text;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    throw CorrectionError("字幕中没有可校对内容");
  }
  document["segments"] = std::move(lines);
  return {resolved, std::move(document)};
}

// Picks the lines to send and describes the choice for the report. In selective mode each line is
// scored, the highest scores are kept up to a cap, and the choice is topped up to the minimum.
// Lines come back in transcript order in both modes, which correction_batches relies on when it
// takes a batch's first and last line as its limits.
std::pair<Json, Json> select_segments_for_correction(const Json& lines,
                                                     const CorrectionSettings& settings) {
  if (settings.mode != SelectionMode::selective) {
    return {lines,
            {{"mode", "all"}, {"candidate_count", lines.size()}, {"selected_count", lines.size()}}};
  }
  const double threshold = settings.confidence_threshold;
  const double ratio = settings.maximum_selected_ratio;
  const std::int64_t minimum = settings.minimum_selected_segments;
  const std::vector<std::string>& keywords = settings.risk_keywords;

  struct Candidate {
    std::size_t position;
    double priority;
  };
  std::vector<Candidate> candidates;
  for (std::size_t p = 0; p < lines.size(); ++p) {
    const Json& line = lines[p];
    const std::string line_text = json_text::as_text(member(line, "text"));
    bool low_confidence = false;
    double risk = 0.0;
    const Json& probability = member(line, "avg_word_probability");
    const Json& logprob = member(line, "avg_logprob");
    // avg_word_probability decides whenever it is present; avg_logprob is consulted only when that
    // value is missing or null.
    if (!probability.is_null()) {
      if (is_number(probability)) {
        low_confidence = probability.get<double>() < threshold;
        // Scaled by ten: a threshold of 0.6 and a probability of 0.5 give a risk of about 1.0.
        risk = std::max(0.0, threshold - probability.get<double>()) * 10.0;
      }
    } else if (!logprob.is_null()) {
      if (is_number(logprob)) {
        low_confidence = logprob.get<double>() < kLogprobThreshold;
        // Not scaled: an average of -0.55 lies 0.2 below the threshold and gives a risk of about
        // 0.2.
        risk = std::max(0.0, kLogprobThreshold - logprob.get<double>());
      }
    }
    int hits = 0;
    for (const auto& keyword : keywords) {
      // Counts hits without overlap, each search starting just after the previous hit, so a
      // keyword found twice in a line counts twice.
      for (auto at = line_text.find(keyword); at != std::string::npos;
           at = line_text.find(keyword, at + keyword.size())) {
        ++hits;
      }
    }
    const bool suspicious = line_text.find("\xEF\xBF\xBD") != std::string::npos ||
                            line_text.find("\xE2\x96\xA1") != std::string::npos;
    if (low_confidence || hits > 0 || suspicious) {
      // With a risk of 1.0, two keyword hits give 1.0 + 1.5 = 2.5, which still ranks below a line
      // whose only mark is a suspicious character at 4.0.
      candidates.push_back({p, risk + 0.75 * hits + (suspicious ? 4.0 : 0.0)});
    }
  }
  const auto count = static_cast<std::int64_t>(lines.size());
  const auto by_ratio = static_cast<std::int64_t>(std::floor(static_cast<double>(count) * ratio));
  // The larger of the minimum and the share, but not more than there are lines. With a ratio of
  // 0.25 and a minimum of 8, 50 lines give max(8, 12) = 12, 20 lines give 8 and 5 lines give 5.
  const std::int64_t cap = std::min(count, std::max(minimum, by_ratio));
  // The stable sort lets the earlier line win when two priorities are equal, so the same input
  // gives the same choice.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.priority > b.priority; });
  // Filled by priority but read by position: the ordered set is what brings the selection back
  // into transcript order.
  std::set<std::size_t> chosen;
  for (const auto& candidate : candidates) {
    if (static_cast<std::int64_t>(chosen.size()) >= cap) {
      break;
    }
    chosen.insert(candidate.position);
  }
  // Tops up from the start of the transcript when there are too few candidates. Lines already
  // chosen are ignored by the set and do not count twice: 3 candidates and a minimum of 8 add the
  // first 5 lines not yet chosen.
  for (std::size_t p = 0; p < lines.size() && static_cast<std::int64_t>(chosen.size()) < minimum;
       ++p) {
    chosen.insert(p);
  }
  Json selected = Json::array();
  for (std::size_t p : chosen) {
    selected.push_back(lines[p]);
  }
  Json record = {{"mode", "selective"},
                 {"candidate_count", candidates.size()},
                 {"selected_count", selected.size()},
                 {"total_count", lines.size()},
                 {"confidence_threshold", threshold},
                 {"maximum_selected_ratio", ratio}};
  return {std::move(selected), std::move(record)};
}

// Builds the system message, with the rules, glossary and permitted ids, and the user message,
// with the lines and their context. The rules mirror validate_response, so a change to the reply
// format has to be made in both places.
std::pair<std::string, std::string> build_prompts(const Json& batch,
                                                  const CorrectionSettings& settings,
                                                  const Json& config) {
  const Json& lines = batch["segments"];
  std::vector<std::string> ids;
  for (const auto& line : lines) {
    ids.push_back(json_text::as_text(line["id"]));
  }
  const auto terms = glossary_terms(settings, config);
  const std::string glossary = terms.empty() ? "未配置" : fmt::format("{}", fmt::join(terms, "、"));
  // The sample output in the prompt uses an id of this very batch, so it does not suggest one that
  // the check would refuse; "1" serves only a batch without lines.
  const std::string first_id = ids.empty() ? "1" : ids.front();
  // The placeholders are filled in order: glossary, line count, id list, sample id. Doubled braces
  // stand for literal ones, so JSON added to this text needs them too.
  std::string system = fmt::format(
      "你是中文电商直播字幕的校对员。你唯一的任务是修正语音识别造成的明显同音字、错别字、"
      "数字和商品术语错误，不要润色、总结或改写。\n"
      "请结合上下文判断商品名称、品牌、规格、材质、数量和价格。商家术语表：{}。\n"
      "术语表中的词只是候选写法：只有读音接近且上下文支持时才使用；拿不准时保留原文，"
      "不要猜测品牌、成分、功效、价格、批准文号或主播没有说过的内容。\n"
      "硬性规则：\n"
      "1. 只输出一个JSON对象，不要Markdown，不要解释。\n"
      "2. 必须返回与输入完全相同的{}行，ID完全一致，本批允许的ID为[{}]，"
      "不得遗漏、重复、重新编号或调整顺序。\n"
      "3. 每行只返回id和text，不要返回时间。\n"
      "4. 保留主播的口语风格、重复、语气词和原意，只修正确定的识别错误。\n"
      "5. 不得合并、拆分或删除任何一行。\n"
      "6. 优先修正有意义的文字、数字和专有名词，不要为了标点改写整行，成片会单独处理标点样式。\n"
      "7. “上文参考”和“下文参考”只用于理解，绝不能返回。\n"
      "输出结构：{{\"segments\": [{{\"id\": {}, \"text\": \"校对后的字幕\"}}]}}",
      glossary, lines.size(), fmt::join(ids, ", "), first_id);
  std::vector<std::string> blocks;
  const Json& before = member(batch, "context_before");
  const Json& after = member(batch, "context_after");
  // Context without lines gets no block at all, so no heading stands alone in the prompt.
  if (before.is_array() && !before.empty()) {
    blocks.push_back(prompt_block("上文参考（不要返回）：", before));
  }
  blocks.push_back(prompt_block("需要校对并返回的字幕：", lines));
  if (after.is_array() && !after.empty()) {
    blocks.push_back(prompt_block("下文参考（不要返回）：", after));
  }
  return {std::move(system), fmt::format("{}", fmt::join(blocks, "\n\n"))};
}

// Accepts a reply only in the exact shape asked for and returns the normalised text by id. Each
// refusal is a CorrectionError, the type that request_correction names as a rejected reply.
std::map<std::int64_t, std::string> validate_response(const Json& reply, const Json& batch_lines) {
  if (!reply.is_object()) {
    schema_error("根节点必须是对象");
  }
  for (const auto& [key, value] : reply.items()) {
    if (key != "segments") {
      schema_error("不允许的字段 " + key);
    }
  }
  if (!reply.contains("segments") || !reply["segments"].is_array()) {
    schema_error("缺少segments数组");
  }
  // Keeps every id in the order of the reply; the map beside it would hide a repeated id by
  // overwriting its text.
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::string> texts;
  for (const auto& item : reply["segments"]) {
    if (!item.is_object()) {
      schema_error("segments中的每一项必须是对象");
    }
    for (const auto& [key, value] : item.items()) {
      if (key != "id" && key != "text") {
        schema_error("不允许的字段 " + key);
      }
    }
    // An id sent as 7.0 is taken as 7, so a harmless difference in number format does not cost
    // another request.
    const auto id = item.contains("id") ? loose_integer(item["id"]) : std::nullopt;
    if (!id || *id < 1) {
      schema_error("id必须是不小于1的整数");
    }
    if (!item.contains("text") || !item["text"].is_string() ||
        item["text"].get<std::string>().empty()) {
      schema_error("text必须是非空字符串");
    }
    ids.push_back(*id);
    texts[*id] = normalize_text(item["text"].get<std::string>());
  }
  std::vector<std::int64_t> expected;
  for (const auto& line : batch_lines) {
    expected.push_back(line["id"].get<std::int64_t>());
  }
  // One comparison catches missing, extra, repeated and reordered lines: where 4, 7, 9 is
  // expected, the replies 4, 9, 7 and 4, 7 and 4, 4, 7, 9 all fail.
  if (ids != expected) {
    throw CorrectionError("DeepSeek返回的字幕ID或顺序发生变化");
  }
  return texts;
}

// Sends one batch and returns its texts by id with a record of the request. Parsing and checking
// run inside the handler given to model_retry::ask, so a malformed answer is treated as a failed
// attempt and not as a result.
std::pair<std::map<std::int64_t, std::string>, Json> request_correction(
    const Json& batch, const CorrectionSettings& settings, const Json& config,
    const logging::Logger& logger, const Timing& timing) {
  const std::string& provider = settings.provider;
  const bool cloud = account_session::cloud_mode_enabled(config);
  // In cloud mode the provider setting is not looked at; otherwise anything but deepseek is
  // refused before a client is created.
  if (!cloud && text::to_lower(text::trim(provider)) != "deepseek") {
    throw CorrectionError("当前校对器只支持provider=deepseek");
  }
  const std::string task_id = json_text::as_text(member(batch, "cloud_ai_task_id"));
  // Created anew for each batch, because the task id comes from the batch document.
  auto client = chat::create_client(config, "correction", task_id);

  const auto [system, user] = build_prompts(batch, settings, config);
  const std::int64_t attempts = settings.retry_attempts;
  chat_client::ChatRequest request;
  request.model = settings.model;
  request.max_tokens = static_cast<int>(settings.max_output_tokens);
  request.response_format = Json{{"type", "json_object"}};
  request.stream = false;
  request.thinking = Json{{"type", settings.thinking}};

  // CorrectionError is the one type named as a rejection, so the handler below has to translate
  // the errors of other modules into it.
  const model_retry::Policy policy{
      .attempts = attempts,
      .longest_wait = std::chrono::seconds(8),
      .repair = kRepairSentence,
      .messages = {.calling = "调用DeepSeek字幕校对",
                   .rejected = "字幕校对失败，准备重试",
                   .request_failed = "字幕校对失败，准备重试",
                   .cloud_failed = "字幕校对云端请求失败，按相同幂等输入重试"},
      .rejects = &model_retry::is_any_of<CorrectionError>,
      .refused_key = [] { throw CorrectionError("DeepSeek API Key无效或已失效"); },
      .retry_any_failure = false};
  // Filled by the handler and read only after outcome.answered has been tested.
  std::pair<std::map<std::int64_t, std::string>, Json> result;
  const auto outcome = model_retry::ask(
      *client, request, system, user, policy,
      [&](const model_retry::Reply& reply) {
        Json parsed;
        try {
          parsed = json_text::parse(chat::response_content(reply.body));
        } catch (const json_text::JsonSyntaxError& error) {
          throw CorrectionError(std::string("DeepSeek返回的内容不是合法JSON：") + error.what());
        } catch (const analyzer::AnalyzerError& error) {
          throw CorrectionError(error.what());
        }
        auto texts = validate_response(parsed, batch["segments"]);
        // The model named in the reply is recorded when there is one, since it may differ from the
        // configured name.
        const Json& answered = member(reply.body, "model");
        Json record = {{"response_id", member(reply.body, "id")},
                       {"model", answered.is_string() && !answered.get<std::string>().empty()
                                     ? answered
                                     : Json(settings.model)},
                       {"attempt", reply.attempt},
                       {"elapsed_seconds", numbers::round_decimals(reply.elapsed_seconds, 3)},
                       {"usage", usage_record(reply.body)}};
        // Assigned last, after all checks, so a refused reply leaves nothing behind.
        result = {std::move(texts), std::move(record)};
      },
      logger, *timing.clock, *timing.sleeper);
  // A negative retry setting is shown as 0 in the message.
  if (!outcome.answered) {
    throw CorrectionError("DeepSeek字幕校对失败，已重试" +
                          std::to_string(std::max<std::int64_t>(attempts, 0)) + "次：" +
                          outcome.last_error);
  }
  return result;
}

namespace {

// Applies the learned vocabulary to `lines` in place; the records of the lines it changed.
Json apply_learned_vocabulary(Json& lines, const Json& config) {
  Json changes = Json::array();
  for (auto& line : lines) {
    const std::string before = line["text"].get<std::string>();
    auto [after, rules] = vocabulary::apply_learned_corrections(before, config);
    // Whether a line counts as changed depends on the rules that were applied, not on a comparison
    // of the two texts.
    if (rules.empty()) {
      continue;
    }
    Json applied = Json::array();
    for (const auto& rule : rules) {
      applied.push_back({{"wrong", rule.wrong}, {"correct", rule.correct}, {"count", rule.count}});
    }
    Json change = line_record(line, before, after);
    change["rules"] = std::move(applied);
    changes.push_back(std::move(change));
    line["text"] = after;
  }
  return changes;
}

// The batch documents sent for correction: `selected` (lines of `lines`) cut into batches of
// `batch_size`, each with up to `context_size` lines either side; the batch that starts the
// transcript is preceded by `previous`, the last lines of the segment before.
std::vector<Json> correction_batches(const Json& lines, const Json& selected, const Json& previous,
                                     std::size_t batch_size, std::size_t context_size,
                                     const std::string& task_id) {
  // Ids can have gaps after read_transcript has dropped entries, so a line's position has to be
  // looked up and cannot be taken as its id minus 1.
  std::map<std::int64_t, std::size_t> position_of;
  for (std::size_t p = 0; p < lines.size(); ++p) {
    position_of[lines[p]["id"].get<std::int64_t>()] = p;
  }
  // Rounds up: 45 lines in batches of 20 give (45 + 19) / 20 = 3. An empty selection gives no
  // batches, and batch_size must not be 0.
  const std::size_t batch_count = (selected.size() + batch_size - 1) / batch_size;
  std::vector<Json> batches;
  for (std::size_t b = 0; b < batch_count; ++b) {
    const std::size_t begin = b * batch_size;
    const Json batch_lines = slice(selected, begin, begin + batch_size);
    // Every batch has at least one line because of the rounding above, so front and back exist.
    // Context is measured from these two outer lines.
    const std::size_t first = position_of[batch_lines.front()["id"].get<std::int64_t>()];
    const std::size_t last = position_of[batch_lines.back()["id"].get<std::int64_t>()];
    Json before = Json::array();
    // The loop below adds nothing when the batch starts at position 0, so the previous segment's
    // lines are then its whole leading context.
    if (first == 0) {
      before = previous;
    }
    // The positions are unsigned, so a plain subtraction could wrap below 0. With 3 context lines,
    // a first position of 10 takes 7, 8 and 9, and a first position of 2 takes 0 and 1.
    for (const auto& line : slice(lines, first > context_size ? first - context_size : 0, first)) {
      before.push_back(line);
    }
    batches.push_back({{"segments", batch_lines},
                       {"context_before", before},
                       {"context_after", slice(lines, last + 1, last + 1 + context_size)},
                       {"cloud_ai_task_id", task_id}});
  }
  return batches;
}

// Puts the corrected texts (line id -> text) into `lines`; the records of the lines that
// changed, and every line's text in order.
std::pair<Json, std::vector<std::string>> apply_corrected_texts(
    Json& lines, std::map<std::int64_t, std::string>& corrected) {
  Json changes = Json::array();
  std::vector<std::string> texts;
  for (auto& line : lines) {
    const std::string before = line["text"].get<std::string>();
    // Indexing would insert an empty text for an unknown id; correct_transcript rules that out by
    // filling the map with every line beforehand.
    const std::string& after = corrected[line["id"].get<std::int64_t>()];
    if (after != before) {
      changes.push_back(line_record(line, before, after));
      line["text"] = after;
    }
    texts.push_back(after);
  }
  return {std::move(changes), std::move(texts)};
}

}  // namespace

// Corrects one transcript in place and returns its report. An exception from reading, selecting or
// a request leaves the transcript untouched, although the backup may already have been made.
Json correct_transcript(const fs::path& transcript, const Json& config,
                        const logging::Logger& logger, const CorrectOptions& options,
                        const Timing& timing) {
  auto [path, document] = read_transcript(transcript);
  const OutputPaths outputs = output_paths(path);
  // A completed report of this or a later strategy version is returned as stored, unless force is
  // set. The test comes before the enabled check, so a finished transcript still gives its report
  // when correction is switched off.
  if (!options.force) {
    const Json stored = utils::read_optional_json_object(outputs.report);
    const Json& strategy = member(stored, "strategy_version");
    if (member(stored, "status") == "completed" && is_number(strategy) &&
        strategy.get<double>() >= kStrategyVersion) {
      logger->info("跳过已完成字幕校对：{}", outputs.report.string());
      return stored;
    }
  }
  const CorrectionSettings settings = correction_settings(config);
  if (!settings.enabled) {
    throw CorrectionError("字幕校对已在配置中关闭");
  }
  std::error_code missing;
  // Written only when absent. A forced second run reads the transcript that was already corrected,
  // and copying that one would lose the text from before the first run.
  if (!fs::exists(outputs.source_backup, missing)) {
    platform::write_file_atomic(outputs.source_backup, read_bytes(path));
    // Gives the backup the transcript's own modification time instead of the time of copying.
    fs::last_write_time(outputs.source_backup, fs::last_write_time(path));
  }

  // Worked on apart from the document: adding keys to it moves its members in memory.
  Json lines = document["segments"];
  // Applied before selection, so scoring and prompts see the improved text, and lines that are not
  // sent to the model still keep these replacements.
  Json vocabulary_changes = apply_learned_vocabulary(lines, config);
  if (!vocabulary_changes.empty()) {
    logger->info("已先应用人工学习词库：{}段", vocabulary_changes.size());
  }
  const std::int64_t batch_size = settings.batch_segments;
  if (batch_size <= 0) {
    throw CorrectionError("correction.batch_segments必须大于0");
  }
  auto [selected, selection] = select_segments_for_correction(lines, settings);
  logger->info("开始字幕校对：总计{}段 | 选中{}段 | 模式={} | 每批最多{}段", lines.size(),
               selected.size(), selection["mode"].get<std::string>(), batch_size);

  std::map<std::int64_t, std::string> result;
  // Starts with the current text of every line; the replies then overwrite only their own ids, and
  // unselected lines pass through the merge unchanged.
  for (const auto& line : lines) {
    result[line["id"].get<std::int64_t>()] = line["text"].get<std::string>();
  }
  // Read from the earlier segment's transcript on disk, so it holds corrected text if that segment
  // has been finished by now.
  const Json previous =
      context::previous_transcript_segments(path, settings.cross_segment_context_segments);
  if (!previous.empty()) {
    logger->info("字幕校对已读取上一个录制分段：{}句上下文", previous.size());
  }
  const auto context_size = static_cast<std::size_t>(settings.context_segments);
  const std::vector<Json> batches =
      correction_batches(lines, selected, previous, static_cast<std::size_t>(batch_size),
                         context_size, json_text::as_text(member(document, "cloud_ai_task_id")));
  const std::size_t batch_count = batches.size();
  Json requests = Json::array();
  for (std::size_t b = 0; b < batch_count; ++b) {
    const Json& batch_lines = batches[b]["segments"];
    logger->info("校对批次{}/{}：ID {}-{}", b + 1, batch_count,
                 json_text::as_text(batch_lines.front()["id"]),
                 json_text::as_text(batch_lines.back()["id"]));
    // A batch that fails for good throws out of the loop, and the answers of earlier batches are
    // dropped with it: a transcript is corrected as a whole or not at all.
    auto [texts, record] = request_correction(batches[b], settings, config, logger, timing);
    for (auto& [id, corrected] : texts) {
      result[id] = std::move(corrected);
    }
    requests.push_back(std::move(record));
  }

  // Compares with the text after the vocabulary step, so those replacements are not counted again
  // as model changes.
  auto [changes, texts] = apply_corrected_texts(lines, result);
  const auto now = std::chrono::system_clock::now();
  const std::string completed_at = time_text::local_iso(now);
  const std::string completed_at_utc = time_text::utc_iso(now);
  document["segments"] = lines;
  document["text"] = fmt::format("{}", fmt::join(texts, " "));
  // Only an existing count is brought up to date, which matters because read_transcript may have
  // dropped entries.
  if (document.contains("segment_count")) {
    document["segment_count"] = lines.size();
  }
  document["correction"] = {{"status", "completed"},
                            {"strategy_version", kStrategyVersion},
                            {"provider", "deepseek"},
                            {"model", settings.model},
                            {"corrected_at", completed_at},
                            {"corrected_at_utc", completed_at_utc},
                            {"changed_segment_count", changes.size()},
                            {"learned_vocabulary_change_count", vocabulary_changes.size()},
                            {"selected_segment_count", selected.size()},
                            {"selection", selection},
                            {"source_backup", std::string(kBackupFile)}};
  // Taken before changes is moved into the report, because the closing log line still needs the
  // number.
  const std::size_t changed_count = changes.size();
  // A braced list is evaluated from left to right, so the vocabulary count has to stand before the
  // entry that moves the list away.
  Json report = {{"schema_version", 1},
                 {"strategy_version", kStrategyVersion},
                 {"status", "completed"},
                 {"source_transcript", path.string()},
                 {"source_backup", outputs.source_backup.string()},
                 {"segment_count", lines.size()},
                 {"selected_segment_count", selected.size()},
                 {"selection", selection},
                 {"changed_segment_count", changed_count},
                 {"learned_vocabulary_change_count", vocabulary_changes.size()},
                 {"learned_vocabulary_changes", std::move(vocabulary_changes)},
                 {"changes", std::move(changes)},
                 {"batch_count", batch_count},
                 {"context_segments", context_size},
                 {"glossary_count", settings.glossary.size()},
                 {"requests", std::move(requests)},
                 {"completed_at", completed_at},
                 {"completed_at_utc", completed_at_utc}};
  // The order matters: the report is what the skip test at the top looks for, so if an earlier
  // write fails there is no new completed report to claim success.
  utils::atomic_write_text(outputs.txt, transcriber::build_readable_text(lines));
  utils::atomic_write_text(outputs.srt, transcriber::build_srt(lines));
  utils::write_json(path, document);
  utils::write_json(outputs.report, report);
  logger->info("字幕校对完成：修改{}/{}段", changed_count, lines.size());
  logger->info("校对报告：{}", outputs.report.string());
  return report;
}

// Corrects every segment of a session that has a transcript. A missing folder or a session without
// transcripts throws before a manifest is written; later failures of single segments are recorded
// there instead.
Json correct_session(const fs::path& session, const Json& config, const logging::Logger& logger,
                     const CorrectOptions& options, const Timing& timing) {
  const fs::path folder = utils::resolve_path(session);
  std::error_code missing;
  if (!fs::is_directory(folder, missing)) {
    throw CorrectionError("会话目录不存在：" + folder.string());
  }
  std::vector<fs::path> transcripts;
  const fs::path processed = session_layout::processed_folder(folder);
  if (fs::is_directory(processed, missing)) {
    for (const auto& entry : fs::directory_iterator(processed)) {
      const fs::path candidate = entry.path() / session_layout::kTranscriptFileName;
      if (session_layout::is_segment_name(entry.path().filename().string()) &&
          fs::is_regular_file(candidate, missing)) {
        transcripts.push_back(candidate);
      }
    }
  }
  // Directory order is unspecified. With numbers of equal width, path order is number order, so
  // segment_0001 is corrected before segment_0002 reads its last lines as context.
  std::sort(transcripts.begin(), transcripts.end());
  if (transcripts.empty()) {
    throw CorrectionError("会话中没有找到transcript.json");
  }
  const CorrectionSettings settings = correction_settings(config);
  const auto started = std::chrono::system_clock::now();
  Json manifest = {{"schema_version", 1},
                   {"status", "processing"},
                   {"session_dir", folder.string()},
                   {"provider", settings.provider},
                   {"model", settings.model},
                   {"started_at", time_text::local_iso(started)},
                   {"started_at_utc", time_text::utc_iso(started)},
                   {"ended_at", nullptr},
                   {"ended_at_utc", nullptr},
                   {"total_segments", transcripts.size()},
                   {"completed_segments", 0},
                   {"failed_segments", 0},
                   {"results", Json::array()}};
  const fs::path manifest_path = processed / kManifestFile;
  // Saved before the first segment, so the processing state is on disk while the requests run.
  utils::write_json(manifest_path, manifest);
  int completed = 0;
  int failed = 0;
  for (const auto& transcript : transcripts) {
    const std::string segment = transcript.parent_path().filename().string();
    try {
      // A report returned by the skip test arrives here like a new one and also counts as
      // completed.
      const Json report = correct_transcript(transcript, config, logger, options, timing);
      manifest["results"].push_back(
          {{"segment", segment},
           {"status", member(report, "status")},
           {"changed_segment_count", member(report, "changed_segment_count")},
           {"report", output_paths(transcript).report.string()}});
      ++completed;
    } catch (const std::exception& error) {
      const std::string reason = logging::loggable_text(error.what());
      logger->error("字幕校对失败：{} | {}", segment, reason);
      manifest["results"].push_back(
          {{"segment", segment}, {"status", "failed"}, {"error", reason}});
      ++failed;
    }
    // Saved after each segment, so a run that is cut short still shows how far it came.
    manifest["completed_segments"] = completed;
    manifest["failed_segments"] = failed;
    utils::write_json(manifest_path, manifest);
  }
  const auto ended = std::chrono::system_clock::now();
  // A single failure is enough for completed_with_errors, and a run in which every segment failed
  // gets the same status; the counts tell them apart.
  manifest["status"] = failed == 0 ? "completed" : "completed_with_errors";
  manifest["ended_at"] = time_text::local_iso(ended);
  manifest["ended_at_utc"] = time_text::utc_iso(ended);
  utils::write_json(manifest_path, manifest);
  logger->info("会话字幕校对结束：成功{}，失败{}", completed, failed);
  return manifest;
}

}  // namespace vosketra::corrector
