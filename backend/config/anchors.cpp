/*
 * Turns raw anchor entries into records of one fixed shape and writes them back.
 * configured_anchors skips entries it cannot use, while validate_anchors throws at the first one;
 * both hand accepted entries to build_record, which cleans the product keys. sync_legacy_anchor
 * stores a record list in a configuration and copies one record into the single section.
 * with_saved_anchors overlays both sections with what the configuration file on disk holds.
 */
#include "config/anchors.hpp"

#include <string>
#include <unordered_set>

#include "base/text.hpp"
#include "config/utils.hpp"

namespace vosketra::anchors {
namespace {

std::string member_text(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  return found == entry.end() ? std::string() : text::trim(json_text::as_text(*found));
}

// A missing flag enables; a present one is read as every stored flag is.
bool enabled_flag(const Json& entry) {
  const Json* enabled = json_text::member(entry, "enabled");
  return enabled == nullptr || json_text::truthy(enabled);
}

// Gives both readers the same record shape, with the room id stored under id as well. An overlong
// or oversized product list throws from here, so it also stops the tolerant reader instead of
// skipping one entry.
Json build_record(const Json& entry, const std::string& name, const std::string& room_id) {
  const auto desired = entry.find("desired_products");
  return Json{
      {"id", room_id},
      {"name", name},
      {"room_id", room_id},
      {"enabled", enabled_flag(entry)},
      {"desired_products",
       desired == entry.end() ? Json::array() : normalize_desired_products(*desired)},
  };
}

std::string indexed(std::size_t index, const char* message) {
  return "第" + std::to_string(index) + message;
}

}  // namespace

Json normalize_desired_products(const Json& value) {
  if (value.is_null()) {
    return Json::array();
  }
  if (!value.is_array()) {
    throw AnchorConfigError("所需产品必须是列表");
  }
  Json keys = Json::array();
  std::unordered_set<std::string> taken;
  for (const Json& item : value) {
    std::string key = text::trim(json_text::as_text(item));
    // Compares the trimmed text, so " A1 " and "A1" count as one key and the first position is
    // kept.
    if (key.empty() || taken.contains(key)) {
      continue;
    }
    if (text::length(key) > kMaximumProductKeyLength) {
      throw AnchorConfigError("产品编号过长");
    }
    // The set takes its copy before the move below, which leaves key unspecified.
    taken.insert(key);
    keys.push_back(std::move(key));
  }
  // Counted after blanks and repeats are gone: 60 items with 10 repeats leave 50 keys and pass.
  if (keys.size() > kMaximumDesiredProducts) {
    throw AnchorConfigError("每位主播最多选择50个所需产品");
  }
  return keys;
}

Json configured_anchors(const Json& config) {
  Json source = Json::array();
  if (config.is_object()) {
    const auto list = config.find("anchors");
    const auto legacy = config.find("anchor");
    // The legacy section stands in for a missing, non-list or empty list. A non-empty list whose
    // entries are all unusable gives [] and does not fall back.
    if (list != config.end() && list->is_array() && !list->empty()) {
      source = *list;
    } else if (legacy != config.end() && legacy->is_object()) {
      source.push_back(*legacy);
    }
  }
  Json records = Json::array();
  std::unordered_set<std::string> taken;
  for (const Json& entry : source) {
    if (!entry.is_object()) {
      continue;
    }
    const std::string name = member_text(entry, "name");
    const std::string room_id = member_text(entry, "room_id");
    if (name.empty() || !text::is_ascii_digits(room_id) || taken.contains(room_id)) {
      continue;
    }
    // An id is taken only once its entry is accepted, so a nameless entry does not block a later
    // complete one with the same room.
    taken.insert(room_id);
    records.push_back(build_record(entry, name, room_id));
  }
  return records;
}

Json validate_anchors(const Json& value) {
  if (!value.is_array()) {
    throw AnchorConfigError("主播列表格式无效");
  }
  if (value.empty()) {
    throw AnchorConfigError("至少需要保留一位主播");
  }
  if (value.size() > kMaximumAnchors) {
    throw AnchorConfigError("最多可保存50位主播");
  }
  Json records = Json::array();
  std::unordered_set<std::string> taken;
  std::size_t index = 0;
  for (const Json& entry : value) {
    // Counted up before the checks so that messages number entries from 1.
    ++index;
    if (!entry.is_object()) {
      throw AnchorConfigError(indexed(index, "位主播格式无效"));
    }
    const std::string name = member_text(entry, "name");
    if (name.empty()) {
      throw AnchorConfigError(indexed(index, "位主播名称不能为空"));
    }
    const std::string room_id = member_text(entry, "room_id");
    if (!text::is_ascii_digits(room_id)) {
      throw AnchorConfigError(indexed(index, "位直播间ID必须是数字"));
    }
    // insert reports false for an id already present, so one call both tests and records it.
    if (!taken.insert(room_id).second) {
      throw AnchorConfigError("直播间ID重复：" + room_id);
    }
    records.push_back(build_record(entry, name, room_id));
  }
  return records;
}

void sync_legacy_anchor(Json& config, const Json& records) {
  if (!records.is_array() || records.empty()) {
    throw AnchorConfigError("至少需要保留一位主播");
  }
  // Starts at the first record, which stays the choice when none is enabled. With A disabled and B
  // enabled, the loop moves on to B.
  const Json* primary = &records.front();
  for (const Json& record : records) {
    if (record.is_object() && enabled_flag(record)) {
      primary = &record;
      break;
    }
  }
  Json legacy{{"name", member_text(*primary, "name")},
              {"room_id", member_text(*primary, "room_id")}};
  const auto desired = primary->find("desired_products");
  // The key is written only for a non-empty list. As the whole section is replaced below, clearing
  // the products also removes them from the mirror.
  if (desired != primary->end() && desired->is_array() && !desired->empty()) {
    legacy["desired_products"] = *desired;
  }
  // Build the mirror before storing, as `records` may be the configuration's own list.
  Json list = records;
  // primary may point into the list replaced here, so nothing may read through it from this line
  // on.
  config["anchors"] = std::move(list);
  config["anchor"] = std::move(legacy);
}

Json with_saved_anchors(Json config) {
  const Json* path =
      json_text::member(json_text::object_or_empty(config, "account_workspace"), "config_path");
  if (path == nullptr || !path->is_string() || text::trim(path->get<std::string>()).empty()) {
    return config;
  }
  const Json saved =
      utils::read_optional_json_object(utils::resolve_path(path->get<std::string>()));
  // Each key is copied on its own and as stored; one the file lacks keeps the value the caller
  // passed in.
  for (const char* key : {"anchors", "anchor"}) {
    if (const Json* value = json_text::member(saved, key); value != nullptr) {
      config[key] = *value;
    }
  }
  return config;
}

}  // namespace vosketra::anchors
