/*
 * Pins how custom products and their watermark labels move between account configs. The tests go
 * from normalizing one text value, through export of a catalog to a portable list and import of a
 * document into a config, to a round trip that feeds one config's export into an empty one. Import
 * changes the config in place and reports bad input by throwing ValueError, so the refusal cases
 * compare message text.
 */
#include "config/account_config_products.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "config/product_classifier.hpp"

namespace vosketra::account_config_products {
namespace {

// Returns an empty string when nothing is thrown, so a refusal that fails to happen shows up as a
// mismatch with the expected message. Exceptions other than ValueError pass through and fail the
// test.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

// The limit is inclusive, and text over it becomes empty instead of being cut: with maximum 3,
// "abc" stays while "abcd" gives "". A tab counts as whitespace and collapses, but the control
// character \x01 empties the whole value.
TEST(PortableText, CollapsesAndEmptiesWhatDoesNotFit) {
  const struct {
    Json value;
    std::size_t maximum;
    const char* expected;
  } cases[] = {
      {Json("  a \t b  "), 80, "a b"}, {Json(nullptr), 80, ""},  {Json(12), 80, "12"},
      {Json("abcd"), 3, ""},           {Json("a\x01z"), 80, ""}, {Json("abc"), 3, "abc"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(normalize_text(item.value, item.maximum), item.expected) << item.value.dump();
  }
}

TEST(PortableExport, SkipsSystemEntriesAndFillsDefaults) {
  const Json config{{"products",
                     {{"catalog",
                       {{"system", {{"display_name", "系统"}, {"system_defined", true}}},
                        {"custom:0123456789abcdef", {{"display_name", " 自定义  名 "}}},
                        {"plain",
                         {{"display_name", "普通"},
                          {"strong_aliases", {"a", "a", " ", "b"}},
                          {"aliases", "not a list"},
                          {"user_defined", true}}}}}}}};
  // Without strong aliases, the normalized display name becomes the only one. In the plain entry,
  // the repeated "a" and the blank are dropped, and the string given as aliases turns into an
  // empty list.
  EXPECT_EQ(portable_account_products(config), (Json{{{"key", "custom:0123456789abcdef"},
                                                      {"display_name", "自定义 名"},
                                                      {"strong_aliases", {"自定义 名"}},
                                                      {"aliases", Json::array()},
                                                      {"negative_aliases", Json::array()},
                                                      {"user_defined", true}},
                                                     {{"key", "plain"},
                                                      {"display_name", "普通"},
                                                      {"strong_aliases", {"a", "b"}},
                                                      {"aliases", Json::array()},
                                                      {"negative_aliases", Json::array()},
                                                      {"user_defined", true}}}));
}

TEST(PortableImport, ReplacesNonSystemEntriesAndRebuildsLabels) {
  Json config{{"products",
               {{"catalog",
                 {{"system", {{"display_name", "系统"}, {"system_defined", true}}},
                  {"old", {{"display_name", "旧的"}}}}},
                {"approval_labels",
                 {{"old", {{"text", "旧标签"}, {"enabled", true}}},
                  {"system", {{"text", "系统标签"}, {"enabled", true}, {"note", "kept"}}}}}}}};
  // The string entry is skipped, and the system entry is accepted because its display name matches
  // the catalog's. The ghost label has no product in either place, so it must not reach the
  // config.
  const Json document{{"custom_products",
                       {{{"key", "cloud-1"}, {"display_name", "云端一"}, {"aliases", {"云一"}}},
                        "not an object",
                        {{"key", "system"}, {"display_name", "系统"}}}},
                      {"product_watermarks",
                       {{"cloud-1", {{"text", " 云  标签 "}, {"enabled", true}}},
                        {"system", {{"text", "新系统标签"}}},
                        {"ghost", {{"text", "x"}, {"enabled", true}}}}}};
  apply_account_products(config, document);
  const Json& catalog = config["products"]["catalog"];
  // ASSERT stops the test on a wrong count, before the const lookups below, which must not name a
  // missing key.
  ASSERT_EQ(catalog.size(), 2u);
  // The import sets cloud_managed itself, and user_defined is false because the document does not
  // carry it.
  EXPECT_EQ(catalog["cloud-1"], (Json{{"display_name", "云端一"},
                                      {"strong_aliases", {"云端一"}},
                                      {"aliases", {"云一"}},
                                      {"negative_aliases", Json::array()},
                                      {"user_defined", false},
                                      {"cloud_managed", true}}));
  const Json& labels = config["products"]["approval_labels"];
  ASSERT_EQ(labels.size(), 2u) << "labels of vanished keys are gone";
  EXPECT_EQ(labels["cloud-1"]["text"], "云 标签");
  EXPECT_EQ(labels["cloud-1"]["enabled"], true);
  EXPECT_EQ(labels["system"]["text"], "新系统标签");
  // The old label was enabled, so a missing flag means off, not unchanged.
  EXPECT_EQ(labels["system"]["enabled"], false) << "no enabled in the document";
  // Fields the document does not mention survive, so an existing label is updated rather than
  // replaced.
  EXPECT_EQ(labels["system"]["note"], "kept");
}

TEST(PortableImport, Refusals) {
  const Json base{
      {"products",
       {{"catalog", {{"system", {{"display_name", "系统"}, {"system_defined", true}}}}}}}};
  // A key with a space, an empty key and a blank name share one message. The last case reuses a
  // system key under a different name, unlike the matching name accepted in the import test.
  const std::pair<Json, const char*> cases[] = {
      {Json{{{"key", "a b"}, {"display_name", "甲"}}}, "云端自定义产品格式无效"},
      {Json{{{"key", ""}, {"display_name", "甲"}}}, "云端自定义产品格式无效"},
      {Json{{{"key", "a"}, {"display_name", " "}}}, "云端自定义产品格式无效"},
      {Json{{{"key", "a"}, {"display_name", "甲"}}, {{"key", "b"}, {"display_name", "甲"}}},
       "云端产品名称重复"},
      {Json{{{"key", "system"}, {"display_name", "别名"}}}, "云端产品与系统产品标识冲突"},
  };
  for (const auto& [products, message] : cases) {
    // Each case gets its own copy, so nothing an earlier import changed can affect the next.
    Json config = base;
    EXPECT_EQ(message_of([&] {
                apply_account_products(config, Json{{"custom_products", products}});
              }),
              message)
        << products.dump();
  }
  // A catalog that is not an object is refused even when the document is empty.
  Json bad{{"products", {{"catalog", Json::array()}}}};
  EXPECT_EQ(message_of([&] { apply_account_products(bad, Json::object()); }), "产品目录格式无效");
}

TEST(PortableRoundTrip, ExportThenImportKeepsProductsAndLabels) {
  Json source = Json::object();
  const auto first = product_classifier::add_custom_catalog_product(source, Json("面霜"));
  const auto second = product_classifier::add_custom_catalog_product(source, Json("精华"));
  product_classifier::update_product_watermarks(source, Json{{first.key, "械字号"}});
  Json labels = Json::object();
  for (const auto& label : product_classifier::product_watermarks(source)) {
    // The second product has neither text nor an enabled label, so the document carries no label
    // for it.
    if (!label.text.empty() || label.enabled) {
      labels[label.key] = Json{{"text", label.text}, {"enabled", label.enabled}};
    }
  }
  const Json document{{"custom_products", portable_account_products(source)},
                      {"product_watermarks", labels}};

  // Starting from an empty object makes the import create the products section itself.
  Json target = Json::object();
  apply_account_products(target, document);
  // Compares portable forms rather than raw catalogs, since import adds fields such as
  // cloud_managed.
  EXPECT_EQ(portable_account_products(target), portable_account_products(source));
  const auto view = product_classifier::product_watermarks(target);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].to_json(),
            (Json{{"key", first.key}, {"name", "面霜"}, {"text", "械字号"}, {"enabled", true}}));
  EXPECT_EQ(view[1].key, second.key);
  EXPECT_FALSE(view[1].enabled);
  // Stored labels must state enabled explicitly, which the view alone would not show.
  for (const auto& [key, label] : target["products"]["approval_labels"].items()) {
    EXPECT_TRUE(label.contains("enabled")) << key;
  }
}

}  // namespace
}  // namespace vosketra::account_config_products
