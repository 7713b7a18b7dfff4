/*
 * Decides whether a session may go on by comparing its product key with the keys wanted for its
 * room, and keeps the answer as a JSON file in the session folder. Evaluation gathers the wanted
 * keys from the configuration, takes the session lock, picks the product, derives one status and
 * writes the whole record anew. The reading side works from that file alone, without the lock, and
 * treats a failed read as no decision. Nothing is held in memory between calls, so the file is the
 * only link between both sides.
 */
#include "capture/product_filter.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/anchors.hpp"
#include "config/instance_lock.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"

namespace vosketra::product_filter {
namespace {

using json_text::member_or_null;

std::string trimmed_text(const Json& value) { return text::trim(json_text::as_text(value)); }

// The last return serves STATUS_REJECTED and any status not tested above, so a new status needs
// its own branch or it is explained as a rejection.
std::string_view reason_of(std::string_view status) {
  if (status == STATUS_ALL_PRODUCTS) {
    return "用户未限制产品，继续处理";
  }
  if (status == STATUS_PENDING) {
    return "产品尚未可靠识别，继续等待证据";
  }
  if (status == STATUS_MATCHED) {
    return "当前产品符合用户所需产品";
  }
  return "当前产品不在用户所需产品中";
}

}  // namespace

std::filesystem::path filter_path(const std::filesystem::path& session_dir) {
  return session_dir / kFilterFileName;
}

std::optional<Json> read_filter_decision(const std::filesystem::path& session_dir) {
  try {
    const Json decision = utils::read_json(filter_path(session_dir));
    if (decision.is_object()) {
      return decision;
    }
  } catch (const std::exception&) {
    // A missing or half-written decision is no decision: the session goes on.
  }
  return std::nullopt;
}

std::optional<std::string> rejection_stop_reason(const std::filesystem::path& session_dir) {
  const auto decision = read_filter_decision(session_dir);
  if (!decision) {
    return std::nullopt;
  }
  const auto status = decision->find("status");
  const auto stop = decision->find("stop_requested");
  // The literal must stay equal to STATUS_REJECTED, which evaluate_product_filter writes.
  // is_boolean() comes before get<bool>(), which throws for other JSON types.
  if (status != decision->end() && *status == "rejected" && stop != decision->end() &&
      stop->is_boolean() && stop->get<bool>()) {
    return std::string(kStopReason);
  }
  return std::nullopt;
}

std::string session_room_id(const std::filesystem::path& session_dir) {
  const Json session =
      utils::read_optional_json_object(session_dir / session_layout::kSessionFileName);
  return trimmed_text(member_or_null(member_or_null(session, "anchor"), "room_id"));
}

std::vector<std::string> desired_products_for_session(const std::filesystem::path& session_dir,
                                                      const Json& config) {
  const Json& section = member_or_null(config, "anchor");
  std::string room_id = session_room_id(session_dir);
  if (room_id.empty()) {
    room_id = trimmed_text(member_or_null(section, "room_id"));
  }
  std::vector<std::string> desired;
  for (const Json& anchor : anchors::configured_anchors(config)) {
    if (anchor["room_id"] == room_id) {
      for (const Json& key : anchor["desired_products"]) {
        desired.push_back(key.get<std::string>());
      }
      // The first anchor with this room id settles the matter: its empty list means no restriction
      // and does not fall through to the section's list below.
      return desired;
    }
  }
  const Json& fallback = member_or_null(section, "desired_products");
  if (fallback.is_array()) {
    for (const Json& item : fallback) {
      std::string key = trimmed_text(item);
      if (!key.empty()) {
        desired.push_back(std::move(key));
      }
    }
  }
  return desired;
}

Json evaluate_product_filter(const std::filesystem::path& session_dir,
                             const std::optional<Json>& product, const Json& config) {
  const std::vector<std::string> desired = desired_products_for_session(session_dir, config);
  // Held until return, so reading the product and writing the decision are one step for other
  // holders of this lock.
  const instance_lock::SessionLock lock(session_dir);
  std::optional<Json> current;
  try {
    current = product_classifier::read_locked_product(session_dir, config);
  } catch (const std::exception&) {
    // A session record that cannot be read leaves the caller's product to decide.
  }
  if (!current) {
    current = product;
  }
  const std::string key = current ? trimmed_text(member_or_null(*current, "key")) : "";
  const std::string name = current ? trimmed_text(member_or_null(*current, "name")) : "";
  // The order of the tests matters: with nothing wanted, a session without a product is
  // all_products, not pending. With "a" wanted, an empty key gives pending, "a" gives matched, and
  // "b" keeps the initial rejected.
  std::string_view status = STATUS_REJECTED;
  if (desired.empty()) {
    status = STATUS_ALL_PRODUCTS;
  } else if (key.empty()) {
    status = STATUS_PENDING;
  } else if (std::find(desired.begin(), desired.end(), key) != desired.end()) {
    status = STATUS_MATCHED;
  }
  // The stored room_id is the session's own, so it can be empty even when the wanted keys were
  // found through the configuration's room id.
  Json decision{
      {"schema_version", 1},
      {"status", status},
      {"stop_requested", status == STATUS_REJECTED},
      {"reason", reason_of(status)},
      {"room_id", session_room_id(session_dir)},
      {"desired_products", desired},
      {"detected_product", Json{{"key", key}, {"name", name}}},
      {"updated_at", time_text::local_iso_now()},
  };
  utils::write_json(filter_path(session_dir), decision);
  return decision;
}

}  // namespace vosketra::product_filter
