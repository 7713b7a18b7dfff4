/*
 * Checks the steps that turn a model's free text into a strict analysis record. Text goes to
 * extract_json_object, which cuts out one JSON object; normalize_model_payload then repairs names,
 * types and ranges; validate_model_analysis and validate_clip_candidate accept or refuse the
 * outcome without such tolerance. Normalising has to come before validating, since the validators
 * refuse surplus fields and product keys that the normaliser would have replaced. A last test
 * covers provider_for_model, which derives a provider from a model id.
 */
#include "speech/analyzer_records.hpp"

#include <gtest/gtest.h>

#include "speech/analyzer_error.hpp"

namespace vosketra::analyzer {
namespace {

// Only AnalyzerError is turned into text; an exception of another type escapes and fails the
// calling test.
std::string error_of(std::string_view text) {
  try {
    extract_json_object(text);
  } catch (const AnalyzerError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ExtractJsonObject, FindsTheObjectInsideFencesAndProse) {
  // The fence may lack its end, and of several objects in an array the first one wins. The last
  // row puts braces and an escaped quote inside a string, so a search that counts braces without
  // tracking strings would stop too early.
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", {{"a", 1}}},
      {"```\n{\"a\": 2}", {{"a", 2}}},
      {"结果如下：{\"a\": {\"b\": 3}} 以上。", {{"a", {{"b", 3}}}}},
      {"[{\"a\": 4}, {\"a\": 5}]", {{"a", 4}}},
      {R"(x {"t": "} \" {", "n": 6} y)", {{"t", "} \" {"}, {"n", 6}}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(extract_json_object(item.text), item.expected) << item.text;
  }
}

TEST(ExtractJsonObject, FailsWithItsFourMessages) {
  EXPECT_EQ(error_of("没有对象"), "DeepSeek内容中没有JSON对象");
  EXPECT_EQ(error_of("{\"a\": {\"b\": 1}"), "DeepSeek JSON对象没有完整结束");
  // The braces balance here but the trailing comma breaks the parse. Only the prefix is compared,
  // because the rest of the message depends on the parser.
  EXPECT_EQ(error_of("{\"a\": 1,}").rfind("DeepSeek JSON无法修复：", 0), 0u);
  // The quote is never closed, so the final brace belongs to the string and the object counts as
  // unfinished.
  EXPECT_EQ(error_of("```json\n{\"a\": \"}"), "DeepSeek JSON对象没有完整结束");
}

TEST(NormalizeModelPayload, RepairsDriftingNamesAndValues) {
  // The answer is wrapped in "result", its clips form an object instead of an array, and the
  // fields use other names. In clip "a" the end comes from 10 + 70 = 80, the types are split at
  // the punctuation with the unknown one dropped, the hook fills both title and summary, and the
  // blank reason gets a stock text.
  const Json raw = {{"result",
                     {{"product", "hair_dye_comb"},
                      {"summary", " 概述 "},
                      {"clips",
                       {{"a",
                         {{"start_time", 10},
                          {"duration", 70},
                          {"type", "痛点/价格福利、不存在"},
                          {"use", "抖音"},
                          {"hook", "钩子"},
                          {"reason", "  "},
                          {"risks", "价格可能过期"},
                          {"score", "88.9"}}},
                        {"b", {{"start", 30}, {"end", 20}}}}}}}};
  const Json normalized = normalize_model_payload(raw);
  EXPECT_EQ(normalized["product_key"], "hair_dye_comb");
  EXPECT_EQ(normalized["product_name"], "未知产品");
  EXPECT_EQ(normalized["overall_summary"], "概述");
  // Clip "b" ends at 20, before its start at 30, so it is dropped without failing the whole
  // answer.
  ASSERT_EQ(normalized["clips"].size(), 1u);
  EXPECT_EQ(normalized["clips"][0], (Json{{"start", 10.0},
                                          {"end", 80.0},
                                          {"score", 88},
                                          {"types", {"痛点", "价格福利"}},
                                          {"recommended_use", "通用"},
                                          {"title", "钩子"},
                                          {"summary", "钩子"},
                                          {"reason", "内容相对完整且具有独立表达价值"},
                                          {"risk_flags", {"价格可能过期"}}}));
  EXPECT_NO_THROW(validate_model_analysis(normalized));
}

TEST(NormalizeModelPayload, ClampsScoresAndAppliesTheProductRules) {
  // Scores are held within 0 to 100 and cut to whole numbers, so "88.9" gives 88 and not 89. Text
  // that is no number, and a boolean, give 75.
  const std::pair<Json, std::int64_t> scores[] = {
      {101.7, 100}, {-3, 0}, {"88.9", 88}, {"高", 75}, {true, 75}};
  for (const auto& [score, expected] : scores) {
    const Json raw = {{"clips", {{{"start", 0}, {"end", 70}, {"score", score}}}}};
    EXPECT_EQ(normalize_model_payload(raw)["clips"][0]["score"], expected) << score;
  }
  // The same key has three outcomes: without a catalogue it becomes "unknown", with a catalogue
  // that lists it it stays, and a locked product replaces both key and name whatever the model
  // said.
  const Json raw = {{"product_key", "lipstick"}, {"product_name", "口红"}};
  EXPECT_EQ(normalize_model_payload(raw)["product_key"], "unknown");
  EXPECT_EQ(normalize_model_payload(raw, std::nullopt,
                                    std::vector<std::string>{"lipstick"})["product_key"],
            "lipstick");
  const Json locked =
      normalize_model_payload(raw, Json{{"key", "hair_repair_mask"}, {"name", "发膜"}});
  EXPECT_EQ(locked["product_key"], "hair_repair_mask");
  EXPECT_EQ(locked["product_name"], "发膜");
}

TEST(ModelRecords, RefuseExtraFieldsAndKeysOutsideTheRules) {
  const Json clip = {{"start", 0},
                     {"end", 70},
                     {"score", 80},
                     {"types", {"痛点"}},
                     {"recommended_use", "千川"},
                     {"title", "t"},
                     {"summary", "s"},
                     {"reason", "r"}};
  // The clip has no risk_flags; that field alone may be absent here and is filled with an empty
  // array.
  EXPECT_EQ(validate_clip_candidate(clip)["risk_flags"], Json::array());
  Json extra = clip;
  extra["note"] = "x";
  EXPECT_THROW(validate_clip_candidate(extra), ModelRecordError);
  const Json answer = {{"product_key", "lipstick"},
                       {"product_name", "口红"},
                       {"overall_summary", "s"},
                       {"clips", Json::array()}};
  try {
    validate_model_analysis(answer);
    ADD_FAILURE();
  } catch (const ModelRecordError& error) {
    EXPECT_NE(std::string(error.what()).find("产品键必须是内置产品或合法的自定义产品键"),
              std::string::npos);
  }
  // A catalogue key that is neither built in nor custom passes against the catalogue the
  // answer was normalised with.
  EXPECT_EQ(validate_model_analysis(answer,
                                    std::vector<std::string>{"lipstick", "unknown"})["product_key"],
            "lipstick");
  // Passing a catalogue does not switch the key check off: a key absent from the given list is
  // still refused.
  EXPECT_THROW(validate_model_analysis(answer, std::vector<std::string>{"serum"}),
               ModelRecordError);
  Json custom = answer;
  // The surrounding spaces are removed before the key is checked, and the returned record holds
  // the trimmed key.
  custom["product_key"] = " custom:0123456789abcdef ";
  EXPECT_EQ(validate_model_analysis(custom)["product_key"], "custom:0123456789abcdef");
}

TEST(ProviderForModel, NamesTheProviderOfAModelId) {
  // Matching ignores case. An id that fits two providers needs a fixed order: "deepseek-seed-mix"
  // also contains "seed", yet must resolve to deepseek.
  const std::pair<Json, std::string> cases[] = {{"Doubao-Seed-2-1-Pro", "doubao"},
                                                {"deepseek-seed-mix", "deepseek"},
                                                {"qwen3-max", "qwen"},
                                                {"local_rules_v1", "local_fallback"},
                                                {"", "unknown"},
                                                {nullptr, "unknown"},
                                                {"gpt-x", "unknown"}};
  for (const auto& [model, provider] : cases) {
    EXPECT_EQ(provider_for_model(model), provider) << model;
  }
}

}  // namespace
}  // namespace vosketra::analyzer
