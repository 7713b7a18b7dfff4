// The product catalogue of a workspace configuration (products.catalog), its approval
// labels (products.approval_labels), and the keyword scoring that recognises a catalogue
// product in subtitle text. Functions change only the configuration passed in; the caller
// writes it. Stateless; safe from any thread on distinct configurations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "config/product.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::product_classifier {

// Catalogue, label and session-product failures, with the product's Chinese message. A
// custom-name failure inside a catalogue operation arrives as this type, same message.
VOSKETRA_DECLARE_ERROR(ProductClassifierError, ::vosketra::Error);

inline constexpr std::size_t kMaximumCatalogEntries = 50;
inline constexpr std::size_t kMaximumWatermarkLength = 80;
inline constexpr std::string_view kVerificationUserProvided = "user_provided";

// A catalogue or label flag (`user_defined`, `system_defined`, `enabled`) read as the
// configuration has always been read: false, 0, "", null and empty lists or objects are
// off; anything else is on.
bool flag_set(const Json& value);

// The result of adding, renaming or deleting a catalogue entry.
struct CatalogChange {
  std::string key;
  std::string name;
  bool user_defined = false;

  // {"key", "name", "user_defined"}.
  Json to_json() const;
};

// The catalogue as all code reads it: an object from trimmed key to a copy of each entry
// that is an object, `display_name` set to its trimmed text (the key when missing); entries
// whose key or name is empty are left out. Catalogue order. {} when there is no catalogue.
// Every reader of products (analysis, subtitle protected terms, publisher categories)
// goes through this view. Never throws.
Json product_catalog(const Json& config);

// Adds a user-defined entry {display_name, strong_aliases [name], aliases [],
// negative_aliases [], user_defined true} under the name's custom key. Adding the same
// custom product again returns it unchanged. Throws ProductClassifierError for an invalid
// name, a name another entry already shows, a 51st entry, or a `products`/catalogue that is
// not an object.
CatalogChange add_custom_catalog_product(Json& config, const Json& name);

// Gives a user-defined entry a new name (display_name and strong_aliases); the key, the
// other aliases and the label stay, so sessions and anchors keep pointing at it. Throws
// ProductClassifierError for an invalid or duplicate name, a missing or not user-defined
// entry, or a `products`/catalogue that is not an object.
CatalogChange rename_custom_catalog_product(Json& config, std::string_view key, const Json& name);

// Removes any entry (custom, cloud-managed or system-defined) and its label. Throws
// ProductClassifierError for a missing entry or a `products`/catalogue that is not an object.
CatalogChange delete_custom_catalog_product(Json& config, std::string_view key);

// A label text as stored: the value as text (null as ""), white space collapsed, trimmed.
// Throws ProductClassifierError "产品水印不能超过80个字符" past 80 characters.
std::string normalize_product_watermark(const Json& value);

// One approval label as shown and drawn.
struct ProductWatermark {
  std::string key;
  std::string name;      // the catalogue's display name
  std::string text;      // normalised stored text, "" when none
  bool enabled = false;  // stored `enabled` is true and the text is not empty

  // {"key", "name", "text", "enabled"}.
  Json to_json() const;
};

// The label of every catalogue-view entry, in catalogue order. A label without `enabled`
// is off. Throws ProductClassifierError for a stored text over 80 characters.
std::vector<ProductWatermark> product_watermarks(const Json& config);

// Saves label texts: `values` maps catalogue keys to texts; an empty text turns that label
// off. Every key is checked (and every text normalised) before anything changes, so a
// refused call leaves the configuration as it was. Labels of keys not given stay. Returns
// the label view afterwards. Throws ProductClassifierError.
std::vector<ProductWatermark> update_product_watermarks(Json& config, const Json& values);

// `product_watermarks` as a JSON list of label objects.
Json watermarks_json(const std::vector<ProductWatermark>& watermarks);

// A catalogue product's score against a subtitle text.
struct ProductScore {
  std::string key;
  std::string name;
  long long score = 0;  // 6 per strong hit, 2 per alias hit, -3 per negative hit
  long long strong_hits = 0;
  long long alias_hits = 0;
  long long negative_hits = 0;
  Json evidence = Json::object();           // term -> count, the 12 strongest
  Json negative_evidence = Json::object();  // term -> count
};

// Counts the non-overlapping, case-sensitive occurrences of each term (as trimmed text;
// empty ones skipped; a non-list counts as no terms) in `text`. Returns the total (a term
// listed twice counts twice) and term -> count for the terms that occur, in list order.
std::pair<long long, Json> count_terms(std::string_view text, const Json& terms);

// One score per catalogue-view entry, best first (score, then strong hits, then alias
// hits); complete ties keep catalogue order. Empty for an empty catalogue.
std::vector<ProductScore> score_products(std::string_view text, const Json& config);

// Whether a product choice may name a custom product: only the user's own choices may; a
// model answer or a classifier never creates one.
enum class CustomProducts { refused, allowed };

// A product named by key and name, as the catalogue knows it. A catalogue key gives that
// entry. A "custom:" key counts only when custom products are allowed and it is the key of
// the name; then an empty key also makes the custom product of a valid name. Otherwise the
// first entry whose display name or alias occurs inside the name. nullopt when nothing fits.
// Never throws.
std::optional<product::Product> normalize_product(const Json& key, const Json& name,
                                                  const Json& config,
                                                  CustomProducts custom = CustomProducts::refused);

}  // namespace vosketra::product_classifier
