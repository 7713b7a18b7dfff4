/*
 * Merges a user's configuration with a release's template in passes over one copy, and their order
 * decides which value wins. fill_missing adds only absent keys, then the release-owned values
 * overwrite whatever the user had, and the fixed cloud settings come last and override both.
 */
#include "config/release_config.hpp"

namespace vosketra::release_config {
namespace {

void fill_missing(Json& current, const Json& template_object) {
  for (const auto& [key, template_value] : template_object.items()) {
    const auto found = current.find(key);
    // A key that is present keeps its value, even null or a type other than the template's.
    // Merging {"a":{"x":5,"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}.
    if (found == current.end()) {
      current[key] = template_value;
    } else if (found->is_object() && template_value.is_object()) {
      fill_missing(*found, template_value);
    }
  }
}

using json_text::member;
using json_text::object_member;

}  // namespace

Json merge_release_owned_config(const Json& current, const Json& template_config) {
  // A root that is not an object cannot hold sections; the template then supplies them all.
  Json merged = current.is_object() ? current : Json::object();
  if (template_config.is_object()) {
    fill_missing(merged, template_config);
  }

  for (const auto& owned : RELEASE_OWNED_VALUES) {
    const Json* section = member(template_config, owned.section);
    const Json* value = section ? member(*section, owned.key) : nullptr;
    // A value the template lacks is skipped, so the user's own stays.
    if (value != nullptr) {
      object_member(merged, owned.section)[std::string(owned.key)] = *value;
    }
  }

  const Json* transcription = member(template_config, "transcription");
  const Json* cloud = transcription ? member(*transcription, "cloud") : nullptr;
  if (const Json* provider = cloud ? member(*cloud, "provider") : nullptr) {
    object_member(object_member(merged, "transcription"), "cloud")["provider"] = *provider;
  }

  Json& commercial = object_member(merged, "commercial");
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  object_member(object_member(merged, "transcription"), "cloud")["fallback_to_local"] = false;
  return merged;
}

}  // namespace vosketra::release_config
