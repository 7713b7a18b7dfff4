/*
 * Drives the catalog, label and scoring functions over small Json configurations built in memory.
 * Adding, renaming, deleting and saving labels change the given configuration in place, while the
 * catalog view, the ranking and the product lookup take it as read-only input. Catalog entries and
 * approval labels sit side by side under "products" and share the product key, which is why
 * renames and deletes are checked against both. Refusals arrive as ProductClassifierError, and the
 * tests compare its exact text.
 */
#include "config/product_classifier.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosketra::product_classifier {
namespace {

// Builds the nesting the functions expect, products.catalog next to products.approval_labels. The
// parts are passed unchecked, so a test can hand in an array for labels to reach the format
// refusals.
Json config_with(Json catalog, Json labels = Json::object()) {
  return Json{
      {"products", {{"catalog", std::move(catalog)}, {"approval_labels", std::move(labels)}}}};
}

// Returns an empty string when the action does not throw, so a missing refusal shows up as a text
// mismatch. Another exception type is not caught here and fails the test, so name errors from the
// product rules must also be catchable as ProductClassifierError.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProductClassifierError& error) {
    return error.what();
  }
  return "";
}

TEST(ProductCatalog, ViewTrimsKeysAndNamesAndSkipsUnusableEntries) {
  // Five entries go in and two come out. " a " is kept under its trimmed key and "b" borrows its
  // key as the display name, whereas a non-object entry, a blank display name and a blank key each
  // drop the entry.
  const Json config = config_with(Json{{" a ", {{"display_name", " 面霜 "}, {"aliases", {"霜"}}}},
                                       {"b", Json::object()},
                                       {"c", "not an entry"},
                                       {"d", {{"display_name", "  "}}},
                                       {"  ", {{"display_name", "空"}}}});
  const Json view = product_catalog(config);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view["a"]["display_name"], "面霜");
  EXPECT_EQ(view["a"]["aliases"], Json({"霜"}));
  EXPECT_EQ(view["b"]["display_name"], "b");
  // A configuration with no products section reads as an empty catalog instead of throwing.
  EXPECT_EQ(product_catalog(Json::object()), Json::object());
}

TEST(CatalogAdd, StoresACustomEntryAndReturnsItAgainOnASecondAdd) {
  Json config = Json::object();
  // The outer spaces go and the inner pair becomes one space, so the stored name is "玻尿酸 精华".
  // Missing parent objects are created on the way, since the configuration starts empty.
  const CatalogChange added = add_custom_catalog_product(config, Json(" 玻尿酸  精华 "));
  EXPECT_TRUE(added.key.starts_with("custom:"));
  EXPECT_EQ(added.name, "玻尿酸 精华");
  EXPECT_EQ(config["products"]["catalog"][added.key], (Json{{"display_name", "玻尿酸 精华"},
                                                            {"strong_aliases", {"玻尿酸 精华"}},
                                                            {"aliases", Json::array()},
                                                            {"negative_aliases", Json::array()},
                                                            {"user_defined", true}}));
  // Adding is repeatable: the already collapsed spelling leads to the same entry, so the stored
  // change is returned again and the configuration must stay equal to this copy.
  const Json before = config;
  const CatalogChange again = add_custom_catalog_product(config, Json("玻尿酸 精华"));
  EXPECT_EQ(again.to_json(), added.to_json());
  EXPECT_EQ(config, before);
}

TEST(CatalogAdd, Refusals) {
  // A name held by an entry that is not user-defined is a conflict, unlike the repeated custom
  // name above, which succeeds.
  Json system = config_with(Json{{"cream", {{"display_name", "面霜"}}}});
  EXPECT_EQ(message_of([&] { add_custom_catalog_product(system, Json("面霜")); }),
            "产品目录中已经存在同名产品");
  EXPECT_EQ(message_of([&] { add_custom_catalog_product(system, Json("a|b")); }),
            "自定义产品名称不能包含路径或文件名特殊字符");
  // The name "x" breaks no naming rule, so the refusal can only come from the container having the
  // wrong type. An existing array is refused and not replaced by an object.
  Json bad_products{{"products", Json::array()}};
  EXPECT_EQ(message_of([&] { add_custom_catalog_product(bad_products, Json("x")); }),
            "产品配置格式无效");
  Json bad_catalog{{"products", {{"catalog", Json::array()}}}};
  EXPECT_EQ(message_of([&] { add_custom_catalog_product(bad_catalog, Json("x")); }),
            "产品目录格式无效");
}

TEST(CatalogAdd, FiftyEntriesAtMostButAnExistingCustomNameStillAdds) {
  Json config = Json::object();
  // Fills the catalog exactly to its limit with the names 产品0 to 产品49, so the next new name is the
  // fifty-first.
  for (int index = 0; index < 50; ++index) {
    add_custom_catalog_product(config, Json("产品" + std::to_string(index)));
  }
  const Json full = config;
  EXPECT_EQ(message_of([&] { add_custom_catalog_product(config, Json("第五十一")); }),
            "产品目录最多保存50项");
  EXPECT_EQ(config, full);
  // 产品7 is already stored, so it adds no entry. The lookup has to win over the limit check, or
  // repeating an add would fail as soon as the catalog is full.
  EXPECT_EQ(add_custom_catalog_product(config, Json("产品7")).name, "产品7");
}

TEST(CatalogRename, KeepsKeyAliasesAndLabel) {
  Json config = Json::object();
  const CatalogChange added = add_custom_catalog_product(config, Json("旧名"));
  // Written straight into the entry because adding leaves aliases empty; the rename must carry
  // this value over.
  config["products"]["catalog"][added.key]["aliases"] = {"别名"};
  update_product_watermarks(config, Json{{added.key, "械字号"}});
  // The key is passed with a leading space to show that it is trimmed before the lookup. It must
  // survive the rename, because the label saved above is filed under it and would otherwise be
  // orphaned.
  const CatalogChange renamed =
      rename_custom_catalog_product(config, " " + added.key, Json("新名"));
  EXPECT_EQ(renamed.key, added.key);
  EXPECT_EQ(renamed.name, "新名");
  const Json& entry = config["products"]["catalog"][added.key];
  EXPECT_EQ(entry["display_name"], "新名");
  // The strong alias follows the new name and the old one is gone, while the ordinary alias set by
  // hand stays.
  EXPECT_EQ(entry["strong_aliases"], Json({"新名"}));
  EXPECT_EQ(entry["aliases"], Json({"别名"}));
  // The catalog holds a single product here, so the front of the list is the renamed one.
  EXPECT_EQ(product_watermarks(config).front().text, "械字号");
}

TEST(CatalogRename, Refusals) {
  // One system entry and one custom entry let each call reach a different check: no such key, an
  // entry that is not user-defined, a name taken by another entry, and finally a name that breaks
  // the naming rules.
  Json config = config_with(Json{{"cream", {{"display_name", "面霜"}}}});
  const CatalogChange custom = add_custom_catalog_product(config, Json("精华"));
  EXPECT_EQ(message_of([&] { rename_custom_catalog_product(config, "missing", Json("x")); }),
            "要重命名的产品不存在");
  EXPECT_EQ(message_of([&] { rename_custom_catalog_product(config, "cream", Json("x")); }),
            "只有自定义产品可以修改名称");
  EXPECT_EQ(message_of([&] { rename_custom_catalog_product(config, custom.key, Json("面霜")); }),
            "产品目录中已经存在同名产品");
  EXPECT_EQ(message_of([&] { rename_custom_catalog_product(config, custom.key, Json("")); }),
            "自定义产品名称不能为空");
}

TEST(CatalogDelete, RemovesAnyEntryAndItsLabel) {
  // Despite the function's name, entries without user_defined can be deleted too, even one marked
  // system_defined. The returned change reports user_defined as false for such an entry.
  Json config = config_with(Json{{"cream", {{"display_name", "面霜"}, {"system_defined", true}}},
                                 {"plain", Json::object()}});
  // The label has to exist before the delete; without it the check that it disappears would prove
  // nothing.
  update_product_watermarks(config, Json{{"cream", "标签"}});
  const CatalogChange removed = delete_custom_catalog_product(config, "cream");
  EXPECT_EQ(removed.to_json(), (Json{{"key", "cream"}, {"name", "面霜"}, {"user_defined", false}}));
  EXPECT_FALSE(config["products"]["catalog"].contains("cream"));
  EXPECT_FALSE(config["products"]["approval_labels"].contains("cream"));
  // This entry has no display_name, so the key stands in for the name, as in the catalog view. A
  // second delete of the same key is refused.
  EXPECT_EQ(delete_custom_catalog_product(config, "plain").name, "plain");
  EXPECT_EQ(message_of([&] { delete_custom_catalog_product(config, "plain"); }),
            "要删除的产品不存在");
}

TEST(Watermarks, TextRulesAndEnabledState) {
  // Outer spaces are trimmed and inner runs become one space, null counts as no text, and the
  // limit is inclusive: 80 characters pass and 81 are refused.
  EXPECT_EQ(normalize_product_watermark(Json(" 国妆特字  G2024 ")), "国妆特字 G2024");
  EXPECT_EQ(normalize_product_watermark(Json(nullptr)), "");
  EXPECT_EQ(normalize_product_watermark(Json(std::string(80, 'x'))), std::string(80, 'x'));
  EXPECT_EQ(message_of([] { normalize_product_watermark(Json(std::string(81, 'x'))); }),
            "产品水印不能超过80个字符");

  // Each product starts in a different label state: "a" has no label, "b" has text but no enabled
  // member, and "c" is enabled with an empty text.
  Json config = config_with(Json{{"a", {{"display_name", "甲"}}},
                                 {"b", {{"display_name", "乙"}}},
                                 {"c", {{"display_name", "丙"}}}},
                            Json{{"b", {{"text", "有字"}}},
                                 {"c",
                                  {{
                                       "text",
                                       "",
                                   },
                                   {"enabled", true}}}});
  // Only "a" is sent, yet the returned view covers the whole catalog. Saving a non-empty text
  // creates the label and switches it on, without a separate enabled value from the caller.
  const auto view = update_product_watermarks(config, Json{{"a", "  标 签 "}});
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0].to_json(),
            (Json{{"key", "a"}, {"name", "甲"}, {"text", "标 签"}, {"enabled", true}}));
  EXPECT_FALSE(view[1].enabled) << "a label without enabled is off";
  EXPECT_FALSE(view[2].enabled) << "an empty text is never drawn";
  // A new label's members in the file's order: the text before its switch.
  EXPECT_EQ(config["products"]["approval_labels"]["a"].dump(),
            (Json{{"display_name", "甲"},
                  {"text", "标 签"},
                  {"enabled", true},
                  {"verification_status", "user_provided"}})
                .dump());
  // Saving an empty text switches the label off but keeps its record; a removed record would read
  // as null here and not as false.
  update_product_watermarks(config, Json{{"a", ""}});
  EXPECT_EQ(config["products"]["approval_labels"]["a"]["enabled"], false);
}

TEST(Watermarks, RefusedSavesChangeNoLabel) {
  const Json original = config_with(Json{{"a", {{"display_name", "甲"}}}},
                                    Json{{"a", {{"text", "旧"}, {"enabled", true}}}});
  // The first two rows pair a valid change with a bad key, so all keys must be checked before a
  // label is written. "a " is refused although "a" exists: update keys are not trimmed.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"a", "新"}, {"ghost", "x"}}, "存在未知产品，无法保存水印"},
      {Json{{"a", "新"}, {"a ", "x"}}, "存在未知产品，无法保存水印"},
      {Json{{"a", std::string(81, 'x')}}, "产品水印不能超过80个字符"},
      {Json::array(), "产品水印设置格式无效"},
  };
  for (const auto& [values, message] : cases) {
    // Each row gets a fresh copy, so a partial write by one refused save cannot hide in the next
    // row.
    Json config = original;
    EXPECT_EQ(message_of([&] { update_product_watermarks(config, values); }), message);
    EXPECT_EQ(config, original) << values.dump();
  }
  Json bad_labels = config_with(Json{{"a", Json::object()}}, Json::array());
  EXPECT_EQ(message_of([&] {
              update_product_watermarks(bad_labels, Json{{"a", "x"}});
            }),
            "产品水印配置格式无效");
}

TEST(CountTerms, NonOverlappingCaseSensitiveAndListedTwiceCountsTwice) {
  // "aa" matches at positions 0 and 2 of "aaaa", not at 1, and "Aa" does not count. Listed twice
  // it adds 2 + 2, and the trimmed 面霜 adds 2, giving 6. Evidence keeps 2 for "aa", so its values
  // need not sum to the total.
  const auto [total, evidence] =
      count_terms("aaaa Aa 面霜面霜", Json{"aa", " 面霜 ", "", "aa", "missing", 5});
  EXPECT_EQ(total, 2 + 2 + 2);
  EXPECT_EQ(evidence, (Json{{"aa", 2}, {"面霜", 2}}));
  // A bare string is not a list of terms and counts 0, although the text contains it.
  EXPECT_EQ(count_terms("x", Json("x")).first, 0);
}

TEST(ScoreProducts, PointsOrderAndEvidence) {
  // The text has three 丙 and two 丁 for "second", and one 甲 and three 乙 for "first". Both reach 12,
  // yet "second" is ranked ahead, so a tie does not fall back to catalog order. "third" has no hit
  // but is still listed, with 0.
  const Json config = config_with(Json{
      {"first", {{"display_name", "一"}, {"strong_aliases", {"甲"}}, {"aliases", {"乙"}}}},
      {"second",
       {{"display_name", "二"}, {"strong_aliases", {"丙"}}, {"negative_aliases", {"丁"}}}},
      {"third", {{"display_name", "三"}}},
  });
  const auto ranking = score_products("丙丙丙丁丁 甲 乙乙乙", config);
  ASSERT_EQ(ranking.size(), 3u);
  EXPECT_EQ(ranking[0].key, "second");
  EXPECT_EQ(ranking[0].score, 12) << "three strong hits and two negative hits";
  EXPECT_EQ(ranking[0].negative_evidence, (Json{{"丁", 2}}));
  EXPECT_EQ(ranking[1].key, "first");
  EXPECT_EQ(ranking[1].score, 12);
  EXPECT_EQ(ranking[1].evidence, (Json{{"乙", 3}, {"甲", 1}}));
  EXPECT_EQ(ranking[2].score, 0);
  EXPECT_TRUE(score_products("甲", Json::object()).empty());
}

TEST(NormalizeProduct, KeysNamesAndCustomProducts) {
  const Json config =
      config_with(Json{{"cream", {{"display_name", "面霜"}, {"aliases", {"保湿霜"}}}},
                       {"serum", {{"display_name", "精华"}}}});
  // The key is computed and not written out, so the rows hold whatever digest the naming rules
  // yield.
  const std::string custom = product::custom_product_key(Json("自选"));
  // A catalog key wins over any name, as " serum " with "whatever" shows. Otherwise the name is
  // searched for catalog terms: 这款保湿霜很好 contains the alias 保湿霜 and gives "cream". Custom products
  // come into play only when allowed; a given custom key must then fit the name, and an empty key
  // is derived from it. A forbidden name such as "a/b" yields no product and must not throw.
  const struct {
    Json key;
    Json name;
    CustomProducts custom;
    std::optional<product::Product> expected;
  } cases[] = {
      {Json(" serum "), Json("whatever"), CustomProducts::refused,
       product::Product{"serum", "精华"}},
      {Json("unknown"), Json("这款保湿霜很好"), CustomProducts::refused,
       product::Product{"cream", "面霜"}},
      {Json(nullptr), Json("新品精华液"), CustomProducts::refused,
       product::Product{"serum", "精华"}},
      {Json("unknown"), Json("别的"), CustomProducts::refused, std::nullopt},
      {Json("unknown"), Json(""), CustomProducts::refused, std::nullopt},
      {Json(custom), Json("自选"), CustomProducts::refused, std::nullopt},
      {Json(custom), Json("自选"), CustomProducts::allowed, product::Product{custom, "自选"}},
      {Json(custom), Json("别的"), CustomProducts::allowed, std::nullopt},
      {Json(""), Json(" 自选 "), CustomProducts::allowed, product::Product{custom, "自选"}},
      {Json(""), Json("a/b"), CustomProducts::allowed, std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(normalize_product(item.key, item.name, config, item.custom), item.expected)
        << item.key.dump() << " " << item.name.dump();
  }
}

}  // namespace
}  // namespace vosketra::product_classifier
