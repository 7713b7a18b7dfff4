/*
 * Converts the product catalogue to a portable list and applies a downloaded document to a
 * configuration. Export walks the catalogue view and skips system-defined entries. Import works in
 * place and in a fixed order: it reduces the stored catalogue to its system entries, adds the
 * document's products, takes a fresh view of the result and derives the labels from that view.
 * Both directions build products through portable_members, so the same limits and fallbacks apply
 * to each.
 */
#include "config/account_config_products.hpp"

#include <map>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "config/product.hpp"
#include "config/product_classifier.hpp"

namespace vosketra::account_config_products {
namespace {

using json_text::member_or_null;

// The cast matters where char is signed: the bytes of UTF-8 Chinese text would otherwise be
// negative and count as below the limit.
bool has_character_below(std::string_view value, unsigned char limit) {
  for (const char ch : value) {
    if (static_cast<unsigned char>(ch) < limit) {
      return true;
    }
  }
  return false;
}

// The limit counts items examined, not terms kept, so blanks and duplicates use up places: 80
// blanks followed by a good term give an empty array.
Json portable_terms(const Json& value) {
  Json terms = Json::array();
  if (!value.is_array()) {
    return terms;
  }
  std::unordered_set<std::string> taken;
  std::size_t index = 0;
  for (const Json& item : value) {
    if (index++ >= kMaximumPortableTerms) {
      break;
    }
    std::string term = normalize_text(item, kMaximumPortableText);
    if (!term.empty() && taken.insert(term).second) {
      terms.push_back(std::move(term));
    }
  }
  return terms;
}

// The catalogue members every portable product carries, from an entry or a cloud item.
Json portable_members(const Json& source, const std::string& key, const std::string& name) {
  Json strong = portable_terms(member_or_null(source, "strong_aliases"));
  // A product without a usable strong alias gets its display name as the only one.
  if (strong.empty()) {
    strong.push_back(name);
  }
  const Json& user_defined = member_or_null(source, "user_defined");
  return Json{{"display_name", name},
              {"strong_aliases", std::move(strong)},
              {"aliases", portable_terms(member_or_null(source, "aliases"))},
              {"negative_aliases", portable_terms(member_or_null(source, "negative_aliases"))},
              {"user_defined", source.contains("user_defined")
                                   ? product_classifier::flag_set(user_defined)
                                   : key.starts_with(product::CUSTOM_PRODUCT_PREFIX)}};
}

bool system_defined(const Json& entry) {
  return product_classifier::flag_set(member_or_null(entry, "system_defined"));
}

// Only a missing member is created; one that is present but null or of another type throws.
Json& object_member(Json& parent, const char* key, const char* message) {
  if (!parent.contains(key)) {
    parent[key] = Json::object();
  }
  Json& member = parent[key];
  if (!member.is_object()) {
    throw ValueError(message);
  }
  return member;
}

}  // namespace

std::string normalize_text(const Json& value, std::size_t maximum) {
  std::string result = text::collapse_whitespace(json_text::as_text(value));
  // Text that is too long is dropped whole, not cut: with a maximum of 80, 81 code points give "".
  if (text::length(result) > maximum || has_character_below(result, 32)) {
    return {};
  }
  return result;
}

Json portable_account_products(const Json& config) {
  Json products = Json::array();
  const Json view = product_classifier::product_catalog(config);
  for (const auto& [key, entry] : view.items()) {
    if (system_defined(entry)) {
      continue;
    }
    Json item{{"key", key}};
    item.update(
        portable_members(entry, key, normalize_text(entry["display_name"], kMaximumPortableText)));
    products.push_back(std::move(item));
  }
  return products;
}

void apply_account_products(Json& config, const Json& document) {
  if (!config.is_object()) {
    throw ValueError("产品配置格式无效");
  }
  Json& products = object_member(config, "products", "产品配置格式无效");
  Json& catalog = object_member(products, "catalog", "产品目录格式无效");

  Json system_entries = Json::object();
  // Entries that are not objects are dropped here too, along with those not marked system-defined.
  for (const auto& [key, entry] : catalog.items()) {
    if (entry.is_object() && system_defined(entry)) {
      system_entries[key] = entry;
    }
  }
  // Copied rather than moved, because the key conflict check below still reads system_entries.
  catalog = system_entries;

  const Json& cloud_products = member_or_null(document, "custom_products");
  if (cloud_products.is_array()) {
    // Maps each normalized name to its key, starting with the reduced catalogue and growing with
    // each accepted item, so clashes inside the document are found as well.
    std::map<std::string, std::string> key_of_name;
    const Json view = product_classifier::product_catalog(config);
    for (const auto& [key, entry] : view.items()) {
      key_of_name.emplace(normalize_text(entry["display_name"], kMaximumPortableText), key);
    }
    std::size_t index = 0;
    for (const Json& item : cloud_products) {
      if (index++ >= kMaximumCloudProducts) {
        break;
      }
      if (!item.is_object()) {
        continue;
      }
      const std::string key = normalize_text(member_or_null(item, "key"), kMaximumPortableKey);
      const std::string name =
          normalize_text(member_or_null(item, "display_name"), kMaximumPortableText);
      // Limit 33 also refuses a space inside a key, which normalize_text lets through. An
      // over-long key or name arrives here as "" and throws as well.
      if (key.empty() || name.empty() || has_character_below(key, 33)) {
        throw ValueError("云端自定义产品格式无效");
      }
      // A name may recur only under its own key: "A" under k1 and then k2 throws, while k1
      // repeated replaces the earlier entry.
      if (const auto known = key_of_name.find(name);
          known != key_of_name.end() && known->second != key) {
        throw ValueError("云端产品名称重复");
      }
      // A system product is never overwritten: an item with its key and name is skipped, and one
      // with another name throws.
      if (system_entries.contains(key)) {
        const Json& stored = member_or_null(system_entries[key], "display_name");
        if (normalize_text(stored.is_null() ? Json(key) : stored, kMaximumPortableText) == name) {
          continue;
        }
        throw ValueError("云端产品与系统产品标识冲突");
      }
      Json entry = portable_members(item, key, name);
      entry["cloud_managed"] = true;
      catalog[key] = std::move(entry);
      key_of_name.emplace(name, key);
    }
  }

  // Taken again because the catalogue now holds the document's products, which the earlier view
  // lacks.
  const Json view = product_classifier::product_catalog(config);
  const Json& cloud_labels = member_or_null(document, "product_watermarks");
  Json texts = Json::object();
  std::map<std::string, bool> enabled;
  for (const auto& [key, entry] : view.items()) {
    const Json& label = member_or_null(cloud_labels, key);
    if (label.is_object()) {
      texts[key] = normalize_text(member_or_null(label, "text"), kMaximumPortableText);
      enabled[key] = product_classifier::flag_set(member_or_null(label, "enabled"));
    } else {
      texts[key] = "";
      enabled[key] = false;
    }
  }
  product_classifier::update_product_watermarks(config, texts);

  Json& labels = config["products"]["approval_labels"];
  if (!labels.is_object()) {
    return;
  }
  Json kept = Json::object();
  for (auto& [key, label] : labels.items()) {
    // enabled was filled from this same view, so a key that passes this test has its flag there.
    if (!view.contains(key)) {
      continue;
    }
    if (label.is_object()) {
      const Json& label_text = member_or_null(label, "text");
      label["enabled"] = enabled[key] && label_text.is_string() && !label_text.empty();
    }
    kept[key] = label;
  }
  labels = std::move(kept);
}

}  // namespace vosketra::account_config_products
