/*
 * Builds the merged configuration in layers, each able to override the one before. The current
 * values come first and their gaps are filled from the template; then the listed release-owned
 * values and the transcription provider are copied over from the template, and fixed commercial
 * and fallback values are written last. The inputs stay unchanged, since the work is done on a
 * copy.
 */
#include "core/release_config.hpp"

namespace vosketra::release_config {
namespace {

void fill_missing(Json& current, const Json& template_object) {
  for (const auto& [key, template_value] : template_object.items()) {
    const auto found = current.find(key);
    // Only an absent key is filled: a stored null, false or empty text counts as present and
    // stays.
    if (found == current.end()) {
      current[key] = template_value;
    } else if (found->is_object() && template_value.is_object()) {
      fill_missing(*found, template_value);
    }
  }
}

// The object at `key`, replacing a missing or non-object value by an empty object.
Json& object_member(Json& parent, std::string_view key) {
  Json& value = parent[std::string(key)];
  if (!value.is_object()) {
    value = Json::object();
  }
  return value;
}

// The pointer refers into `object`, so it is usable only while that object lives unchanged.
const Json* template_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

Json merge_release_owned_config(const Json& current, const Json& template_config) {
  // A root that is not an object cannot hold sections; the template then supplies them all.
  Json merged = current.is_object() ? current : Json::object();
  if (template_config.is_object()) {
    fill_missing(merged, template_config);
  }

  for (const auto& owned : RELEASE_OWNED_VALUES) {
    const Json* section = template_member(template_config, owned.section);
    const Json* value = section ? template_member(*section, owned.key) : nullptr;
    if (value != nullptr) {
      object_member(merged, owned.section)[std::string(owned.key)] = *value;
    }
  }

  const Json* transcription = template_member(template_config, "transcription");
  const Json* cloud = transcription ? template_member(*transcription, "cloud") : nullptr;
  if (const Json* provider = cloud ? template_member(*cloud, "provider") : nullptr) {
    object_member(object_member(merged, "transcription"), "cloud")["provider"] = *provider;
  }

  // Written after the template steps, so neither input can change these values.
  Json& commercial = object_member(merged, "commercial");
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  object_member(object_member(merged, "transcription"), "cloud")["fallback_to_local"] = false;
  return merged;
}

}  // namespace vosketra::release_config
