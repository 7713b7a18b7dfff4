/*
 * Brings a model's free-text reply to a strictly checked record in stages. extract_json_object
 * cuts one JSON object out of the text, normalize_model_payload bends loose field names and values
 * into the expected shape with defaults, and the validate functions then accept or refuse that
 * shape without mending it, apart from trimming the product key. The helpers down to
 * normalize_clip serve the lenient stage, those from refuse to checked_clip the strict one. No
 * state is shared. The order matters: the strict stage refuses alias names such as start_time,
 * which only the lenient stage understands.
 */
#include "speech/analyzer_records.hpp"

#include <algorithm>
#include <cmath>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/product.hpp"
#include "speech/analyzer_error.hpp"

namespace vosketra::analyzer {
namespace {

using json_text::as_text;
using json_text::member;

// These texts fill what the model left empty. checked_clip refuses an empty title, summary or
// reason, so the lenient stage must not leave one.
constexpr std::string_view kDefaultSummary = "直播内容候选片段分析";
constexpr std::string_view kDefaultReason = "内容相对完整且具有独立表达价值";
constexpr std::string_view kDefaultTitle = "候选片段";
// This label and the general use below must stay members of kClipTypes and kRecommendedUses, or
// checked_clip would refuse the very clips that were repaired with them.
constexpr std::string_view kOtherType = "其他";
constexpr std::string_view kGeneralUse = "通用";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& values, std::string_view value) {
  // The match is exact, so a label with a stray blank is unknown. The lenient callers trim first;
  // checked_clip does not.
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The first key of `keys` that is present; nullptr when none is.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  // Order is priority, and being present is enough to win whatever the value holds. first_text
  // differs by passing over empty values.
  for (auto key : keys) {
    if (const Json* value = member(object, key)) {
      return value;
    }
  }
  return nullptr;
}

// A value counts as empty when missing, null or empty text.
bool is_empty(const Json* value) {
  return value == nullptr || value->is_null() ||
         (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The first non-empty value of `keys`, trimmed; "" when all are empty.
std::string first_text(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = member(object, key);
    // Emptiness is tested before trimming, so a value of blanks alone ends the search and comes
    // back as "". Callers test the result again before using it.
    if (!is_empty(value)) {
      return text::trim(as_text(*value));
    }
  }
  return {};
}

// Missing and unreadable numbers both become 0; normalize_clip relies on this to notice an end it
// has to work out from the duration.
double number_or_zero(const Json* value) {
  if (value == nullptr) {
    return 0.0;
  }
  return numbers::to_float(*value).value_or(0.0);
}

// The separators a model joins several type labels with.
std::vector<std::string> split_types(const std::string& joined) {
  // Splitting runs on code points because separators such as ， and 、 take several bytes in UTF-8.
  // "痛点，卖点/对比" gives three labels, and doubled separators leave no empty ones.
  std::u32string current;
  std::vector<std::string> parts;
  auto flush = [&] {
    std::string part = text::trim(text::from_code_points(current));
    if (!part.empty()) {
      parts.push_back(std::move(part));
    }
    current.clear();
  };
  for (char32_t c : text::to_code_points(joined)) {
    if (c == U',' || c == U'，' || c == U'、' || c == U'/' || c == U'|' || c == U'+') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  // The last label has no separator after it, so it would be lost without this call.
  flush();
  return parts;
}

// Labels outside kClipTypes are dropped, not refused: "痛点/abc" gives 痛点 alone, and "abc" gives 其他.
// The list is never empty, which checked_clip demands.
Json normalize_types(const Json* value) {
  std::vector<std::string> labels;
  if (value == nullptr) {
    labels.emplace_back(kOtherType);
  } else if (value->is_string()) {
    labels = split_types(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& item : *value) {
      std::string label = text::trim(as_text(item));
      if (!label.empty()) {
        labels.push_back(std::move(label));
      }
    }
  } else {
    labels.emplace_back(kOtherType);
  }
  Json types = Json::array();
  for (const auto& label : labels) {
    if (listed(kClipTypes, label)) {
      types.push_back(label);
    }
  }
  if (types.empty()) {
    types.push_back(kOtherType);
  }
  return types;
}

// A single text becomes one flag and is not split. Array items are turned into text, since the
// strict check takes only text; null and other kinds give an empty list.
Json normalize_risk_flags(const Json* value) {
  Json flags = Json::array();
  if (value == nullptr) {
    return flags;
  }
  if (value->is_string()) {
    if (!text::trim(value->get<std::string>()).empty()) {
      flags.push_back(value->get<std::string>());
    }
  } else if (value->is_array()) {
    for (const auto& flag : *value) {
      flags.push_back(as_text(flag));
    }
  }
  return flags;
}

std::int64_t normalize_score(const Json* value) {
  const auto number = value == nullptr ? std::nullopt : numbers::to_float(*value);
  if (!number) {
    return 75;
  }
  return static_cast<std::int64_t>(std::clamp(std::trunc(*number), 0.0, 100.0));
}

// Returns nothing for a clip that has no positive length even after the duration is tried; the
// caller then leaves it out.
std::optional<Json> normalize_clip(const Json& raw, std::size_t number) {
  const double start = std::max(0.0, number_or_zero(first_present(raw, {"start", "start_time"})));
  double end = number_or_zero(first_present(raw, {"end", "end_time"}));
  // An end that is absent or not after the start is rebuilt from the duration: start 12 with
  // duration 30 and no end gives 42.
  if (end <= start) {
    end = start + number_or_zero(member(raw, "duration"));
  }
  if (end <= start) {
    return std::nullopt;
  }
  const Json* use_value = first_present(raw, {"recommended_use", "use"});
  std::string use =
      use_value == nullptr ? std::string(kGeneralUse) : text::trim(as_text(*use_value));
  if (!listed(kRecommendedUses, use)) {
    use = kGeneralUse;
  }
  const std::string numbered = std::string(kDefaultTitle) + std::to_string(number);
  std::string title = first_text(raw, {"title", "hook"});
  if (title.empty()) {
    title = numbered;
  }
  std::string summary = first_text(raw, {"summary", "content"});
  if (summary.empty()) {
    summary = title.empty() ? numbered : title;
  }
  std::string reason = first_text(raw, {"reason"});
  if (reason.empty()) {
    reason = kDefaultReason;
  }
  // Only these nine fields are carried over, so unknown fields of the raw clip disappear here and
  // do not trip refuse_extra_fields later.
  return Json{{"start", start},
              {"end", end},
              {"score", normalize_score(member(raw, "score"))},
              {"types", normalize_types(first_present(raw, {"types", "type", "category"}))},
              {"recommended_use", use},
              {"title", title},
              {"summary", summary},
              {"reason", reason},
              {"risk_flags", normalize_risk_flags(first_present(raw, {"risk_flags", "risks"}))}};
}

// Being noreturn lets callers use a value straight after its check without an else branch.
[[noreturn]] void refuse(const std::string& field, std::string_view rule) {
  throw ModelRecordError(field + "：" + std::string(rule));
}

// An unknown key is an error, so a misspelt optional field such as risk_flag cannot pass as if it
// had merely been left out.
void refuse_extra_fields(const Json& value, std::initializer_list<std::string_view> fields,
                         const std::string& prefix) {
  for (const auto& [key, item] : value.items()) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      refuse(prefix + key, "不允许的字段");
    }
  }
}

const Json& required(const Json& value, std::string_view key, const std::string& prefix) {
  const Json* found = member(value, key);
  if (found == nullptr) {
    refuse(prefix + std::string(key), "缺少必填字段");
  }
  return *found;
}

// With non_empty false, "" is accepted but the key must still exist; product_name and
// overall_summary use that, while clip texts must hold something.
std::string required_text(const Json& value, std::string_view key, const std::string& prefix,
                          bool non_empty) {
  const Json& found = required(value, key, prefix);
  if (!found.is_string() || (non_empty && found.get_ref<const std::string&>().empty())) {
    refuse(prefix + std::string(key), non_empty ? "必须是非空文本" : "必须是文本");
  }
  return found.get<std::string>();
}

// Numeric text such as "12" is refused here; turning text into numbers belongs to the lenient
// stage.
double required_number(const Json& value, std::string_view key, const std::string& prefix) {
  const Json& found = required(value, key, prefix);
  if (!found.is_number()) {
    refuse(prefix + std::string(key), "必须是数字");
  }
  return found.get<double>();
}

// The prefix is the path up to the field, for example "clips.2.", or empty for a lone clip. When
// the clip itself is no object, the final dot is cut and the message names "clips.2".
Json checked_clip(const Json& value, const std::string& prefix) {
  if (!value.is_object()) {
    refuse(prefix.empty() ? "clip" : prefix.substr(0, prefix.size() - 1), "必须是对象");
  }
  refuse_extra_fields(value,
                      {"start", "end", "score", "types", "recommended_use", "title", "summary",
                       "reason", "risk_flags"},
                      prefix);
  // Start and end are checked separately, and an end before the start passes.
  // validate_and_deduplicate handles that case by rejecting the single clip instead of the whole
  // answer.
  const double start = required_number(value, "start", prefix);
  if (start < 0) {
    refuse(prefix + "start", "不能小于0");
  }
  const double end = required_number(value, "end", prefix);
  if (end <= 0) {
    refuse(prefix + "end", "必须大于0");
  }
  const Json& score = required(value, "score", prefix);
  // The integer test must come first, because the range tests read the value as an integer.
  if (!json_text::is_integer(score) || score.get<std::int64_t>() < 0 ||
      score.get<std::int64_t>() > 100) {
    refuse(prefix + "score", "必须是0到100的整数");
  }
  const Json& types = required(value, "types", prefix);
  if (!types.is_array() || types.empty()) {
    refuse(prefix + "types", "至少需要一个剪辑类型");
  }
  for (const auto& type : types) {
    if (!type.is_string() || !listed(kClipTypes, type.get<std::string>())) {
      refuse(prefix + "types", "包含未知剪辑类型");
    }
  }
  const std::string use = required_text(value, "recommended_use", prefix, true);
  if (!listed(kRecommendedUses, use)) {
    refuse(prefix + "recommended_use", "必须是千川、自然流或通用");
  }
  Json flags = Json::array();
  // The one clip field that may be absent; the record then gets an empty list.
  if (const Json* given = member(value, "risk_flags")) {
    if (!given->is_array()) {
      refuse(prefix + "risk_flags", "必须是文本列表");
    }
    for (const auto& flag : *given) {
      if (!flag.is_string()) {
        refuse(prefix + "risk_flags", "必须是文本列表");
      }
    }
    flags = *given;
  }
  // The times are copied as the JSON values given, so a whole 12 stays 12 and is not rewritten as
  // a floating number.
  return Json{{"start", value["start"]},
              {"end", value["end"]},
              {"score", score},
              {"types", types},
              {"recommended_use", use},
              {"title", required_text(value, "title", prefix, true)},
              {"summary", required_text(value, "summary", prefix, true)},
              {"reason", required_text(value, "reason", prefix, true)},
              {"risk_flags", flags}};
}

}  // namespace

Json extract_json_object(std::string_view input) {
  std::string content = text::trim(input);
  // The opening line goes whole, together with a language tag such as json. The last line goes
  // only when it is just the fence, so an answer cut off before its closing fence keeps its last
  // line.
  if (content.starts_with("```")) {
    const auto first_break = content.find('\n');
    content = first_break == std::string::npos ? std::string() : content.substr(first_break + 1);
    const auto last_break = content.rfind('\n');
    const std::string last_line =
        last_break == std::string::npos ? content : content.substr(last_break + 1);
    if (text::trim(last_line) == "```") {
      content = last_break == std::string::npos ? std::string() : content.substr(0, last_break);
    }
    content = text::trim(content);
  }
  // Valid JSON that is no object, such as an array, also falls through to the scan below, which
  // then picks the first object inside it.
  try {
    Json whole = json_text::parse(content);
    if (whole.is_object()) {
      return whole;
    }
  } catch (const json_text::JsonSyntaxError&) {
    // Not one clean object: look for one inside the text.
  }
  const auto open = content.find('{');
  if (open == std::string::npos) {
    throw AnalyzerError("DeepSeek内容中没有JSON对象");
  }
  // Braces count only outside strings, so {"a":"}"} ends at its second closing brace. The escape
  // flag keeps \" from ending a string. Scanning bytes works because UTF-8 uses no ASCII bytes
  // inside longer characters.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < content.size(); ++i) {
    const char c = content[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      // The first balanced stretch decides. If it does not parse, the call fails without trying a
      // later brace.
      Json found;
      try {
        found = json_text::parse(std::string_view(content).substr(open, i - open + 1));
      } catch (const json_text::JsonSyntaxError& error) {
        throw AnalyzerError(std::string("DeepSeek JSON无法修复：") + error.what());
      }
      if (!found.is_object()) {
        throw AnalyzerError("DeepSeek JSON根节点不是对象");
      }
      return found;
    }
  }
  throw AnalyzerError("DeepSeek JSON对象没有完整结束");
}

Json normalize_model_payload(const Json& raw, const std::optional<Json>& locked_product,
                             const std::optional<std::vector<std::string>>& valid_product_keys) {
  // Points into raw, so nothing is copied. One wrapper level is opened, and only when it holds an
  // object; otherwise the fields are read from raw itself.
  const Json* payload = &raw;
  for (auto wrapper : {"data", "result", "analysis"}) {
    const Json* inner = member(raw, wrapper);
    if (inner != nullptr && inner->is_object()) {
      payload = inner;
      break;
    }
  }
  std::vector<std::string> valid_keys;
  if (valid_product_keys) {
    valid_keys = *valid_product_keys;
  } else {
    valid_keys.assign(BUILTIN_PRODUCT_KEYS.begin(), BUILTIN_PRODUCT_KEYS.end());
  }
  const Json lock = locked_product.value_or(Json::object());
  const std::string locked_key = text::trim(json_text::text_or(lock, "key"));
  const std::string locked_name = text::trim(json_text::text_or(lock, "name"));

  const Json* key_value = first_present(*payload, {"product_key", "product"});
  std::string key =
      key_value == nullptr ? std::string(kUnknownProductKey) : text::trim(as_text(*key_value));
  // A locked key wins without a look at the list, leaving validate_model_analysis to judge it. An
  // unlocked key outside the list becomes unknown instead of failing the answer.
  if (!locked_key.empty()) {
    key = locked_key;
  } else if (std::find(valid_keys.begin(), valid_keys.end(), key) == valid_keys.end()) {
    key = kUnknownProductKey;
  }
  std::string name = locked_name;
  if (name.empty()) {
    name = first_text(*payload, {"product_name", "product_display_name"});
  }
  if (name.empty()) {
    name = kUnknownProductName;
  }
  std::string summary = first_text(*payload, {"overall_summary", "summary"});
  if (summary.empty()) {
    summary = kDefaultSummary;
  }

  // Some answers give clips as an object, like {"a": {...}, "b": {...}}; its values are taken and
  // its keys dropped. Any other kind gives no clips.
  Json raw_clips = Json::array();
  if (const Json* clips = member(*payload, "clips")) {
    if (clips->is_array()) {
      raw_clips = *clips;
    } else if (clips->is_object()) {
      for (const auto& [unused, value] : clips->items()) {
        raw_clips.push_back(value);
      }
    }
  }
  Json clips = Json::array();
  std::size_t number = 0;
  for (const auto& entry : raw_clips) {
    if (!entry.is_object()) {
      continue;
    }
    // The number goes up for a clip that is then dropped too, so default titles can skip one: if
    // the second of three has no length, the third is still 候选片段3.
    if (auto clip = normalize_clip(entry, ++number)) {
      clips.push_back(std::move(*clip));
    }
  }
  return Json{{"product_key", key},
              {"product_name", name},
              {"overall_summary", summary},
              {"clips", std::move(clips)}};
}

Json validate_clip_candidate(const Json& value) { return checked_clip(value, ""); }

Json validate_model_analysis(const Json& value,
                             const std::optional<std::vector<std::string>>& valid_product_keys) {
  if (!value.is_object()) {
    refuse("ModelAnalysis", "必须是对象");
  }
  refuse_extra_fields(value, {"product_key", "product_name", "overall_summary", "clips"}, "");
  std::string key(kUnknownProductKey);
  if (const Json* given = member(value, "product_key")) {
    if (!given->is_string()) {
      refuse("product_key", "必须是文本");
    }
    // The length is measured on the text as given, while the lookup below and the stored record
    // use the trimmed key.
    const std::size_t length = text::length(given->get<std::string>());
    if (length < 1 || length > 80) {
      refuse("product_key", "长度必须在1到80个字符之间");
    }
    key = text::trim(given->get<std::string>());
    const bool known = valid_product_keys
                           ? std::find(valid_product_keys->begin(), valid_product_keys->end(),
                                       key) != valid_product_keys->end()
                           : listed(BUILTIN_PRODUCT_KEYS, key);
    // A custom key passes even when the list lacks it, so a locked custom product need not be
    // listed.
    if (!known && !product::is_custom_product_key(Json(key))) {
      throw ModelRecordError("product_key：产品键必须是内置产品或合法的自定义产品键");
    }
  }
  const std::string name = required_text(value, "product_name", "", false);
  const std::string summary = required_text(value, "overall_summary", "", false);
  const Json& given_clips = required(value, "clips", "");
  if (!given_clips.is_array()) {
    refuse("clips", "必须是列表");
  }
  Json clips = Json::array();
  for (std::size_t i = 0; i < given_clips.size(); ++i) {
    // One faulty clip throws and fails the whole answer; the index in the path, counted from 0,
    // tells which.
    clips.push_back(checked_clip(given_clips[i], "clips." + std::to_string(i) + "."));
  }
  return Json{{"product_key", key},
              {"product_name", name},
              {"overall_summary", summary},
              {"clips", std::move(clips)}};
}

std::string provider_for_model(const Json& model) {
  const std::string id =
      model.is_string() ? text::to_lower(text::trim(model.get<std::string>())) : std::string();
  // The order of tests decides for an id that matches several: one holding both deepseek and qwen
  // counts as deepseek.
  if (id.find("deepseek") != std::string::npos) {
    return "deepseek";
  }
  if (id.find("doubao") != std::string::npos || id.find("seed") != std::string::npos) {
    return "doubao";
  }
  if (id.find("qwen") != std::string::npos) {
    return "qwen";
  }
  if (id.find("local_rules") != std::string::npos) {
    return "local_fallback";
  }
  return "unknown";
}

}  // namespace vosketra::analyzer
