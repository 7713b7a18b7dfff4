// Custom products: the rules for a product name the user types, and the stable key derived
// from it ("custom:" and 16 hex digits of its SHA-256). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace vosketra::product {

// A custom product name or key that cannot be used; a value error, so the local API shows
// the message as it stands.
VOSKETRA_DECLARE_ERROR(CustomProductError, ::vosketra::ValueError);

inline constexpr std::string_view CUSTOM_PRODUCT_PREFIX = "custom:";
inline constexpr std::size_t CUSTOM_PRODUCT_DIGEST_LENGTH = 16;
inline constexpr std::size_t MAX_CUSTOM_PRODUCT_NAME_LENGTH = 40;

// A product as sessions and clips name it.
struct Product {
  std::string key;
  std::string name;

  // {"key", "name"}.
  Json to_json() const;
  bool operator==(const Product&) const = default;
};

// The name as it is stored: white-space runs collapsed to one blank, ends trimmed. Throws
// CustomProductError, checking in this order: not text, a character of a Unicode "other"
// category (tabs and line breaks included), empty, over 40 characters, a path character
// (< > : " / \ | ? *), a reserved device name, "." or "..", or a final dot. Case and
// compatibility forms are kept as typed.
std::string normalize_custom_product_name(const Json& value);

// "custom:" and the first 16 lower-case hex digits of the SHA-256 of the normalised name.
// Throws as normalize_custom_product_name.
std::string custom_product_key(const Json& value);

// True when the value, as trimmed text, is "custom:" and exactly 16 of 0-9 and a-f.
bool is_custom_product_key(const Json& value);

// The custom product of a name: its key and its normalised name. Throws as above.
Product build_custom_product(const Json& value);

// True when the name is valid, the key has the custom form and the trimmed key is the
// key of the name. An invalid name gives false; never throws.
bool custom_product_matches(const Json& key, const Json& name);

}  // namespace vosketra::product
