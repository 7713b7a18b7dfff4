// The vocabulary of a clip candidate, the two strictly checked records of a model answer
// (ClipCandidate, ModelAnalysis) and the operations that turn a model's reply text into such
// a record. Stateless; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace vosketra::analyzer {

// The twelve clip type labels, in the order prompts list them.
inline constexpr std::array<std::string_view, 12> kClipTypes = {
    "痛点",     "卖点",     "产品演示", "效果证明", "用户答疑", "异议处理",
    "信任建立", "成交话术", "价格福利", "避坑知识", "对比",     "其他"};
// Paid placement, organic publishing, either.
inline constexpr std::array<std::string_view, 3> kRecommendedUses = {"千川", "自然流", "通用"};
inline constexpr std::array<std::string_view, 6> BUILTIN_PRODUCT_KEYS = {
    "other",
    "unknown",
    "hair_dye_comb",
    "hair_repair_mask",
    "straightening_cream",
    "dual_tube_hair_dye_cream"};
inline constexpr std::string_view kUnknownProductKey = "unknown";
inline constexpr std::string_view kUnknownProductName = "未知产品";

// A record that breaks its rules: names the field. The model request treats it like invalid
// JSON; elsewhere it is a value error.
VOSKETRA_DECLARE_ERROR(ModelRecordError, ::vosketra::ValueError);

// The JSON object in a model's reply: the whole text (a Markdown fence removed), else the
// first balanced {...} stretch. Throws AnalyzerError "DeepSeek内容中没有JSON对象",
// "DeepSeek JSON无法修复：<error>", "DeepSeek JSON根节点不是对象" or
// "DeepSeek JSON对象没有完整结束".
Json extract_json_object(std::string_view text);

// Repairs drifting field names and values of a raw answer into {product_key, product_name,
// overall_summary, clips}, each clip with the nine ClipCandidate fields in record order.
// `locked_product` ({key, name}) replaces the answer's product by each non-empty member;
// `valid_product_keys` defaults to BUILTIN_PRODUCT_KEYS. Never throws.
Json normalize_model_payload(
    const Json& raw, const std::optional<Json>& locked_product = {},
    const std::optional<std::vector<std::string>>& valid_product_keys = {});

// The ClipCandidate record of `value`, fields in record order. Throws ModelRecordError naming
// the field for a missing, extra or ill-typed field.
Json validate_clip_candidate(const Json& value);

// The ModelAnalysis record of `value` (product_key defaults to unknown and is stored trimmed).
// The key must be one of `valid_product_keys` (the list the answer was normalised against;
// defaults to BUILTIN_PRODUCT_KEYS) or a custom product key. Throws ModelRecordError naming
// the field.
Json validate_model_analysis(
    const Json& value, const std::optional<std::vector<std::string>>& valid_product_keys = {});

// deepseek, doubao (also for "seed"), qwen, local_fallback (for "local_rules") or unknown,
// by the trimmed lower-case id; a null or non-text id counts as empty.
std::string provider_for_model(const Json& model);

}  // namespace vosketra::analyzer
