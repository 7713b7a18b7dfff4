/*
 * Keeps the product catalogue and its approval labels inside a configuration object, and matches
 * catalogue products against text. Reading goes through product_catalog, which builds a cleaned
 * copy; edits go through products_section, which returns a reference into the configuration
 * itself. Edits therefore check names and keys against the copy and then write through the
 * reference. Scoring counts the alias terms of each entry in a text and ranks the entries, while
 * normalize_product resolves a key and name to one product. The functions hold no state between
 * calls.
 */
#include "config/product_classifier.hpp"

#include <algorithm>
#include <tuple>

#include "base/text.hpp"

namespace vosketra::product_classifier {
namespace {

// One strong hit weighs as much as three alias hits, and two negative hits cancel one strong hit.
constexpr long long kStrongAliasPoints = 6;
constexpr long long kAliasPoints = 2;
constexpr long long kNegativeAliasPoints = 3;
// Limits only the evidence that is reported; the hit totals and the score still count every term.
constexpr std::size_t kEvidenceTerms = 12;

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

using json_text::member_or_null;

// `products` and one of its sections, created when missing when `create` is set; a member
// that is not an object is refused with the section's own message.
// What reading a products section does when it or `products` is missing.
enum class MissingSection { create, refuse };

// Returns a reference into config, so what callers write there changes the configuration directly.
// With create, only absent members are added; one that exists with the wrong type is still
// refused, so malformed data is not overwritten.
Json& products_section(Json& config, std::string_view section, const char* section_message,
                       MissingSection missing) {
  const bool create = missing == MissingSection::create;
  if (!config.is_object()) {
    throw ProductClassifierError("产品配置格式无效");
  }
  if (create && !config.contains("products")) {
    config["products"] = Json::object();
  }
  const auto products = config.find("products");
  if (products == config.end() || !products->is_object()) {
    throw ProductClassifierError("产品配置格式无效");
  }
  if (create && !products->contains(section)) {
    (*products)[std::string(section)] = Json::object();
  }
  const auto found = products->find(section);
  if (found == products->end() || !found->is_object()) {
    throw ProductClassifierError(section_message);
  }
  return *found;
}

Json& catalog_section(Json& config, MissingSection missing) {
  return products_section(config, "catalog", "产品目录格式无效", missing);
}

// Rethrows a name failure under this module's error type with the same message, so callers of the
// catalogue operations need to catch only one type for it.
product::Product custom_product_or_classifier_error(const Json& name) {
  try {
    return product::build_custom_product(name);
  } catch (const product::CustomProductError& error) {
    throw ProductClassifierError(error.what());
  }
}

// Expects an entry of the product_catalog view, where display_name is always a string. On a raw
// entry the member may be missing or of another type, and get_ref would throw.
std::string display_name(const Json& entry) {
  return member_or_null(entry, "display_name").get_ref<const std::string&>();
}

// Names are compared exactly, so two that differ only in case are not duplicates. The entry under
// the key `except` is skipped, which lets a product be renamed to the name it already has.
void refuse_duplicate_name(const Json& view, const std::string& name, std::string_view except) {
  for (const auto& [key, entry] : view.items()) {
    if (key != except && display_name(entry) == name) {
      throw ProductClassifierError("产品目录中已经存在同名产品");
    }
  }
}

Json label_of(const Json& config, const std::string& key) {
  const Json& labels = member_or_null(member_or_null(config, "products"), "approval_labels");
  const Json& label = member_or_null(labels, key);
  return label.is_object() ? label : Json::object();
}

}  // namespace

bool flag_set(const Json& value) { return json_text::truthy(&value); }

Json CatalogChange::to_json() const {
  return Json{{"key", key}, {"name", name}, {"user_defined", user_defined}};
}

Json ProductWatermark::to_json() const {
  return Json{{"key", key}, {"name", name}, {"text", text}, {"enabled", enabled}};
}

Json product_catalog(const Json& config) {
  Json view = Json::object();
  const Json& catalog = member_or_null(member_or_null(config, "products"), "catalog");
  if (!catalog.is_object()) {
    return view;
  }
  for (const auto& [raw_key, entry] : catalog.items()) {
    if (!entry.is_object()) {
      continue;
    }
    const std::string key = text::trim(raw_key);
    const auto stored_name = entry.find("display_name");
    // A missing display_name falls back to the key, but one that is present and trims to nothing
    // leaves the entry out below.
    const std::string name =
        text::trim(stored_name == entry.end() ? raw_key : json_text::as_text(*stored_name));
    if (key.empty() || name.empty()) {
      continue;
    }
    Json copy = entry;
    copy["display_name"] = name;
    // Two raw keys that differ only in surrounding white space fall together here, and the later
    // entry replaces the earlier one in the view.
    view[key] = std::move(copy);
  }
  return view;
}

CatalogChange add_custom_catalog_product(Json& config, const Json& name) {
  const product::Product custom = custom_product_or_classifier_error(name);
  // Creating the section before the checks below is harmless to a refused call: a catalogue
  // created here is empty, so neither the duplicate test nor the limit can refuse.
  Json& catalog = catalog_section(config, MissingSection::create);
  const Json view = product_catalog(config);
  for (const auto& [key, entry] : view.items()) {
    if (display_name(entry) != custom.name) {
      continue;
    }
    // Adding the same product again succeeds without a change, and this is decided before the
    // limit, so it also works in a full catalogue. The same name under another key, or on an entry
    // not marked user_defined, is a duplicate.
    if (key == custom.key && flag_set(member_or_null(entry, "user_defined"))) {
      return CatalogChange{key, custom.name, true};
    }
    throw ProductClassifierError("产品目录中已经存在同名产品");
  }
  // The limit counts view entries: with 49 the new one is accepted as the 50th, with 50 it is
  // refused.
  if (view.size() >= kMaximumCatalogEntries) {
    throw ProductClassifierError("产品目录最多保存50项");
  }
  catalog[custom.key] = Json{{"display_name", custom.name},
                             {"strong_aliases", Json::array({custom.name})},
                             {"aliases", Json::array()},
                             {"negative_aliases", Json::array()},
                             {"user_defined", true}};
  return CatalogChange{custom.key, custom.name, true};
}

CatalogChange rename_custom_catalog_product(Json& config, std::string_view key, const Json& name) {
  const std::string trimmed_key = text::trim(key);
  const std::string new_name = custom_product_or_classifier_error(name).name;
  Json& catalog = catalog_section(config, MissingSection::refuse);
  const auto entry = catalog.find(trimmed_key);
  if (entry == catalog.end() || !entry->is_object()) {
    throw ProductClassifierError("要重命名的产品不存在");
  }
  if (!flag_set(member_or_null(*entry, "user_defined"))) {
    throw ProductClassifierError("只有自定义产品可以修改名称");
  }
  // The last check before the two writes, so a refused rename leaves the entry as it was. The view
  // is a separate copy, and building it does not disturb `entry`.
  refuse_duplicate_name(product_catalog(config), new_name, trimmed_key);
  (*entry)["display_name"] = new_name;
  (*entry)["strong_aliases"] = Json::array({new_name});
  return CatalogChange{trimmed_key, new_name, true};
}

CatalogChange delete_custom_catalog_product(Json& config, std::string_view key) {
  const std::string trimmed_key = text::trim(key);
  Json& catalog = catalog_section(config, MissingSection::refuse);
  const auto entry = catalog.find(trimmed_key);
  if (entry == catalog.end() || !entry->is_object()) {
    throw ProductClassifierError("要删除的产品不存在");
  }
  const Json& stored_name = member_or_null(*entry, "display_name");
  // The result is filled before the erase because stored_name may refer into the entry that is
  // about to go.
  CatalogChange removed{trimmed_key,
                        stored_name.is_null() ? trimmed_key : json_text::as_text(stored_name),
                        flag_set(member_or_null(*entry, "user_defined"))};
  catalog.erase(entry);
  // catalog_section has already proved that `products` is an object, so this lookup cannot create
  // one. Dropping the label keeps it from reappearing if the same key is added again later.
  Json& products = config["products"];
  const auto labels = products.find("approval_labels");
  if (labels != products.end() && labels->is_object()) {
    labels->erase(trimmed_key);
  }
  return removed;
}

std::string normalize_product_watermark(const Json& value) {
  // Collapsing comes before the length test, so a run of blanks counts as one character. Exactly
  // 80 characters pass.
  std::string label = text::collapse_whitespace(json_text::as_text(value));
  if (text::length(label) > kMaximumWatermarkLength) {
    throw ProductClassifierError("产品水印不能超过80个字符");
  }
  return label;
}

std::vector<ProductWatermark> product_watermarks(const Json& config) {
  std::vector<ProductWatermark> watermarks;
  const Json view = product_catalog(config);
  for (const auto& [key, entry] : view.items()) {
    const Json label = label_of(config, key);
    std::string label_text = normalize_product_watermark(member_or_null(label, "text"));
    // Both conditions are needed: a stored `enabled` without any text would otherwise show an
    // empty watermark as on.
    const bool enabled = flag_set(member_or_null(label, "enabled")) && !label_text.empty();
    watermarks.push_back(
        ProductWatermark{key, display_name(entry), std::move(label_text), enabled});
  }
  return watermarks;
}

std::vector<ProductWatermark> update_product_watermarks(Json& config, const Json& values) {
  if (!values.is_object()) {
    throw ProductClassifierError("产品水印设置格式无效");
  }
  // Keys are checked against the view, and all texts are normalised into `texts`, before the
  // labels are touched. Merging these loops with the writing loop could leave some labels saved
  // when a later key or text is refused.
  const Json view = product_catalog(config);
  for (const auto& [key, value] : values.items()) {
    if (!view.contains(key)) {
      throw ProductClassifierError("存在未知产品，无法保存水印");
    }
  }
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [key, value] : values.items()) {
    texts.emplace_back(key, normalize_product_watermark(value));
  }
  Json& labels =
      products_section(config, "approval_labels", "产品水印配置格式无效", MissingSection::create);
  for (auto& [key, label_text] : texts) {
    // Starts from the stored label, so members other than the four set below survive. A stored
    // label that is not an object is replaced.
    Json label = labels.contains(key) && labels[key].is_object() ? labels[key] : Json::object();
    label["display_name"] = display_name(view[key]);
    // Must be read before the move on the next line, which leaves label_text unspecified.
    const bool enabled = !label_text.empty();
    label["text"] = std::move(label_text);
    label["enabled"] = enabled;
    label["verification_status"] = kVerificationUserProvided;
    labels[key] = std::move(label);
  }
  return product_watermarks(config);
}

Json watermarks_json(const std::vector<ProductWatermark>& watermarks) {
  Json list = Json::array();
  for (const auto& watermark : watermarks) {
    list.push_back(watermark.to_json());
  }
  return list;
}

std::pair<long long, Json> count_terms(std::string_view haystack, const Json& terms) {
  long long total = 0;
  Json evidence = Json::object();
  if (!terms.is_array()) {
    return {total, evidence};
  }
  for (const Json& item : terms) {
    const std::string term = trimmed_text(item);
    // An empty term has to be skipped: find would match it at once and the position would never
    // advance, so the loop below would not end.
    if (term.empty()) {
      continue;
    }
    long long count = 0;
    // The search resumes after the whole match, so "aa" is found twice in "aaaa" but once in
    // "aaa".
    for (auto at = haystack.find(term); at != std::string_view::npos;
         at = haystack.find(term, at + term.size())) {
      ++count;
    }
    // With a term listed twice that occurs 3 times, the total grows by 6 while the evidence shows
    // 3, because the second pass assigns the same count again.
    total += count;
    if (count > 0) {
      evidence[term] = count;
    }
  }
  return {total, evidence};
}

std::vector<ProductScore> score_products(std::string_view haystack, const Json& config) {
  std::vector<ProductScore> ranking;
  const Json view = product_catalog(config);
  for (const auto& [key, entry] : view.items()) {
    // Each term is counted on its own, even where terms overlap in the text. With the strong alias
    // "AB" and the alias "A", one "AB" gives a strong and an alias hit, so 6 + 2 = 8 points.
    auto [strong, strong_evidence] = count_terms(haystack, member_or_null(entry, "strong_aliases"));
    auto [alias, alias_evidence] = count_terms(haystack, member_or_null(entry, "aliases"));
    auto [negative, negative_evidence] =
        count_terms(haystack, member_or_null(entry, "negative_aliases"));
    // Strong aliases are counted first, so a stable sort keeps their order among equals.
    std::vector<std::pair<std::string, long long>> terms;
    for (const Json* evidence : {&strong_evidence, &alias_evidence}) {
      for (const auto& [term, count] : evidence->items()) {
        const auto found =
            std::find_if(terms.begin(), terms.end(),
                         [&term = term](const auto& known) { return known.first == term; });
        // A term that is both a strong alias and an alias gets one evidence line with the sum of
        // both counts.
        if (found == terms.end()) {
          terms.emplace_back(term, count.get<long long>());
        } else {
          found->second += count.get<long long>();
        }
      }
    }
    std::stable_sort(terms.begin(), terms.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json evidence = Json::object();
    for (std::size_t index = 0; index < terms.size() && index < kEvidenceTerms; ++index) {
      evidence[terms[index].first] = terms[index].second;
    }
    // Entries without a hit are ranked too, with score 0, and negative hits can push a score below
    // zero. Callers must look at the score before taking the first entry as a match.
    ranking.push_back(ProductScore{
        key, display_name(entry),
        kStrongAliasPoints * strong + kAliasPoints * alias - kNegativeAliasPoints * negative,
        strong, alias, negative, std::move(evidence), std::move(negative_evidence)});
  }
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    // Compares in descending order. Among equal scores, 6 points from one strong hit rank above 6
    // points from three alias hits.
    return std::tie(a.score, a.strong_hits, a.alias_hits) >
           std::tie(b.score, b.strong_hits, b.alias_hits);
  });
  return ranking;
}

std::optional<product::Product> normalize_product(const Json& key, const Json& name,
                                                  const Json& config, CustomProducts custom) {
  const std::string wanted_key = trimmed_text(key);
  const Json view = product_catalog(config);
  // The catalogue is asked before the custom rules, so a renamed product is still found although
  // its key was derived from the old name. The name argument is ignored here and the catalogue's
  // own name is returned.
  if (const auto entry = view.find(wanted_key); entry != view.end()) {
    return product::Product{wanted_key, display_name(*entry)};
  }
  // A key with the custom prefix never falls through to the alias search, so an unknown or
  // mismatched one cannot turn into some other product whose alias is in the name.
  if (wanted_key.starts_with(product::CUSTOM_PRODUCT_PREFIX)) {
    if (custom == CustomProducts::allowed &&
        product::custom_product_matches(Json(wanted_key), name)) {
      // Cannot throw for the name, since custom_product_matches has just built the same product
      // from it.
      return product::build_custom_product(name);
    }
    return std::nullopt;
  }
  const std::string wanted_name = trimmed_text(name);
  // With custom products allowed, an empty key settles the matter here: the alias search below is
  // not tried, even if the name contains a catalogue alias.
  if (custom == CustomProducts::allowed && wanted_key.empty()) {
    try {
      return product::build_custom_product(Json(wanted_name));
    } catch (const product::CustomProductError&) {
      return std::nullopt;
    }
  }
  if (wanted_name.empty()) {
    return std::nullopt;
  }
  // Reached with a key that is unknown and not custom, or with an empty key when custom products
  // are refused. Catalogue order decides, not the longest match, and negative aliases are not
  // consulted.
  for (const auto& [entry_key, entry] : view.items()) {
    std::vector<std::string> terms{display_name(entry)};
    for (const char* list : {"strong_aliases", "aliases"}) {
      const Json& aliases = member_or_null(entry, list);
      if (aliases.is_array()) {
        for (const Json& alias : aliases) {
          terms.push_back(trimmed_text(alias));
        }
      }
    }
    for (const auto& term : terms) {
      // The term must lie inside the given name, not the reverse. Empty aliases are skipped
      // because an empty text is found in every name and would make the first entry holding one
      // match.
      if (!term.empty() && wanted_name.find(term) != std::string::npos) {
        return product::Product{entry_key, display_name(entry)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace vosketra::product_classifier
