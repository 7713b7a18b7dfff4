/*
 * Turns a name typed by the user into its stored form and a key derived from it, and recognises
 * such keys again. normalize_custom_product_name comes first on each path: build_custom_product
 * hashes its result, custom_product_key takes the key from there, and custom_product_matches
 * recomputes the key to compare it. Nothing is remembered between calls, so a key depends on the
 * name alone. Changing the normalising rules or the digest length changes keys, and stored ones
 * may then stop matching their names.
 */
#include "config/product.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace vosketra::product {
namespace {

constexpr std::string_view kForbiddenCharacters = "<>:\"/\\|?*";
constexpr std::array<std::string_view, 22> kReservedNames = {
    "AUX",  "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Control, format, surrogate, private-use and unassigned characters. Invalid UTF-8 counts
// as well: it cannot be part of a name anyone typed.
bool has_other_category_character(std::string_view value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const auto size = static_cast<int32_t>(value.size());
  int32_t offset = 0;
  while (offset < size) {
    UChar32 code_point = 0;
    // U8_NEXT moves offset past the whole sequence itself and gives a negative code point for
    // ill-formed bytes.
    U8_NEXT(bytes, offset, size, code_point);
    if (code_point < 0) {
      return true;
    }
    switch (u_charType(code_point)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
        return true;
      default:
        break;
    }
  }
  return false;
}

// Windows refuses these as file or folder names with any extension ("con.txt"), so a
// product category folder named after one could never be created.
bool is_reserved_name(const std::string& name) {
  if (name == "." || name == ".." || name.ends_with('.')) {
    return true;
  }
  std::string stem = name;
  while (stem.ends_with('.')) {
    stem.pop_back();
  }
  // Only the part before the first dot counts, in upper case: "con.txt" gives "CON" and is
  // refused, "console" gives "CONSOLE" and passes. Without a dot, find returns npos and substr
  // keeps the whole name.
  stem = text::to_upper_ascii(stem.substr(0, stem.find('.')));
  for (const auto reserved : kReservedNames) {
    if (stem == reserved) {
      return true;
    }
  }
  return false;
}

bool is_lower_hex(std::string_view digits) {
  for (const char digit : digits) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Json Product::to_json() const { return Json{{"key", key}, {"name", name}}; }

std::string normalize_custom_product_name(const Json& value) {
  if (!value.is_string()) {
    throw CustomProductError("自定义产品名称必须是文字");
  }
  const auto& raw = value.get_ref<const std::string&>();
  // This must see the raw text: collapsing white space first would turn a tab or line break into a
  // blank and let it through.
  if (has_other_category_character(raw)) {
    throw CustomProductError("自定义产品名称不能包含控制字符");
  }
  std::string name = text::collapse_whitespace(raw);
  if (name.empty()) {
    throw CustomProductError("自定义产品名称不能为空");
  }
  if (text::length(name) > MAX_CUSTOM_PRODUCT_NAME_LENGTH) {
    throw CustomProductError("自定义产品名称不能超过" +
                             std::to_string(MAX_CUSTOM_PRODUCT_NAME_LENGTH) + "个字符");
  }
  // A byte search is enough, since these ASCII characters never occur inside a multi-byte UTF-8
  // sequence.
  if (name.find_first_of(kForbiddenCharacters) != std::string::npos) {
    throw CustomProductError("自定义产品名称不能包含路径或文件名特殊字符");
  }
  if (is_reserved_name(name)) {
    throw CustomProductError("自定义产品名称不能使用保留目录名称");
  }
  return name;
}

std::string custom_product_key(const Json& value) { return build_custom_product(value).key; }

bool is_custom_product_key(const Json& value) {
  if (!value.is_string()) {
    return false;
  }
  const std::string key = text::trim(value.get_ref<const std::string&>());
  // The length test, 7 + 16 = 23 bytes, also ensures that is_lower_hex, which accepts an empty
  // text, gets exactly 16 digits.
  return key.size() == CUSTOM_PRODUCT_PREFIX.size() + CUSTOM_PRODUCT_DIGEST_LENGTH &&
         key.starts_with(CUSTOM_PRODUCT_PREFIX) &&
         is_lower_hex(std::string_view(key).substr(CUSTOM_PRODUCT_PREFIX.size()));
}

Product build_custom_product(const Json& value) {
  std::string name = normalize_custom_product_name(value);
  std::string key = std::string(CUSTOM_PRODUCT_PREFIX) +
                    digest::sha256_hex(name).substr(0, CUSTOM_PRODUCT_DIGEST_LENGTH);
  return Product{std::move(key), std::move(name)};
}

bool custom_product_matches(const Json& key, const Json& name) {
  try {
    // The key test comes first because get_ref needs a string. An invalid name makes
    // custom_product_key throw, which becomes false below.
    return is_custom_product_key(key) &&
           text::trim(key.get_ref<const std::string&>()) == custom_product_key(name);
  } catch (const CustomProductError&) {
    return false;
  }
}

}  // namespace vosketra::product
