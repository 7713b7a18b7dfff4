/*
 * Checks the rules for names that users give their own products and for the keys derived from
 * them. A raw value is validated and its whitespace collapsed first, and the key is a digest of
 * that stored name, so spellings that differ only in spacing share a key. Recognising a key looks
 * at its form alone, while matching recomputes it from the name.
 */
#include "config/product.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.hpp"

namespace vosketra::product {
namespace {

// Repeats whole pieces, so multi-byte characters stay intact. Forty 霜 are 120 bytes in UTF-8,
// which separates a limit in characters from one in bytes.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int index = 0; index < times; ++index) {
    text += piece;
  }
  return text;
}

TEST(CustomProductName, RefusesWithTheFirstRuleBroken) {
  // Control characters are refused before trimming, or the trailing newline in "面霜\n" would vanish
  // unnoticed. Reserved names match in any case and also with an extension, as in "con.txt".
  const struct {
    Json value;
    const char* message;
  } cases[] = {
      {Json(42), "自定义产品名称必须是文字"},
      {Json(nullptr), "自定义产品名称必须是文字"},
      {Json("面霜\t精华"), "自定义产品名称不能包含控制字符"},
      {Json("面霜\n"), "自定义产品名称不能包含控制字符"},
      {Json("零宽\u200b字符"), "自定义产品名称不能包含控制字符"},
      {Json("   "), "自定义产品名称不能为空"},
      {Json(""), "自定义产品名称不能为空"},
      {Json(repeated("霜", 41)), "自定义产品名称不能超过40个字符"},
      {Json("a/b"), "自定义产品名称不能包含路径或文件名特殊字符"},
      {Json("a:b"), "自定义产品名称不能包含路径或文件名特殊字符"},
      {Json("问号?"), "自定义产品名称不能包含路径或文件名特殊字符"},
      {Json("CON"), "自定义产品名称不能使用保留目录名称"},
      {Json("con.txt"), "自定义产品名称不能使用保留目录名称"},
      {Json("lpt1"), "自定义产品名称不能使用保留目录名称"},
      {Json("Nul..."), "自定义产品名称不能使用保留目录名称"},
      {Json("面霜."), "自定义产品名称不能使用保留目录名称"},
      {Json(".."), "自定义产品名称不能使用保留目录名称"},
  };
  for (const auto& item : cases) {
    try {
      normalize_custom_product_name(item.value);
      // Reached only when nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << item.value.dump() << " was accepted";
    } catch (const CustomProductError& error) {
      EXPECT_STREQ(error.what(), item.message) << item.value.dump();
    }
  }
}

TEST(CustomProductName, AcceptsAndStoresCollapsed) {
  // Near misses of the reserved names pass, the ideographic space becomes a plain one, and
  // full-width letters are kept as typed.
  const std::pair<std::string, std::string> cases[] = {
      {"  玻尿酸   精华  ", "玻尿酸 精华"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"全角\u3000空格", "全角 空格"},
      {repeated("霜", 40), repeated("霜", 40)},
      {"Ｆｕｌｌ", "Ｆｕｌｌ"},
  };
  for (const auto& [raw, stored] : cases) {
    EXPECT_EQ(normalize_custom_product_name(Json(raw)), stored) << raw;
  }
}

TEST(CustomProductKey, IsThePrefixAndSixteenDigitsOfTheStoredName) {
  const Product product = build_custom_product(Json("  玻尿酸   精华 "));
  EXPECT_EQ(product.name, "玻尿酸 精华");
  EXPECT_EQ(product.key, "custom:" + digest::sha256_hex("玻尿酸 精华").substr(0, 16));
  EXPECT_EQ(custom_product_key(Json("玻尿酸 精华")), product.key);
  EXPECT_NE(custom_product_key(Json("abc")), custom_product_key(Json("ABC")));
}

TEST(CustomProductKey, RecognisesOnlyTheExactForm) {
  // Surrounding whitespace is tolerated, but the prefix and the sixteen digits must be lower case
  // and exact in length.
  const std::pair<Json, bool> cases[] = {
      {Json("custom:0123456789abcdef"), true},
      {Json("  custom:0123456789abcdef\t"), true},
      {Json("custom:0123456789ABCDEF"), false},
      {Json("custom:0123456789abcde"), false},
      {Json("custom:0123456789abcdef0"), false},
      {Json("Custom:0123456789abcdef"), false},
      {Json(12), false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_custom_product_key(value), expected) << value.dump();
  }
}

TEST(CustomProductMatches, KeyMustBeTheKeyOfTheName) {
  const std::string key = custom_product_key(Json("面霜"));
  EXPECT_TRUE(custom_product_matches(Json(" " + key + " "), Json("面霜")));
  EXPECT_FALSE(custom_product_matches(Json(key), Json("精华")));
  // An invalid name gives false here instead of an exception.
  EXPECT_FALSE(custom_product_matches(Json(key), Json("a/b")));
  EXPECT_FALSE(custom_product_matches(Json("面霜"), Json("面霜")));
}

}  // namespace
}  // namespace vosketra::product
