#include "roles/page_gate.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/consumer_diagnostics.hpp"
#include "base/known_secrets.hpp"
#include "base/sensitive_text.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"

namespace vosketra::page_gate {
namespace {

constexpr std::string_view kHidden = "[已隐藏]";

constexpr std::array<std::string_view, 12> kExactTexts = {
    "id",           "key",           "event_id",      "session_id", "room_id", "product_key",
    "operation_id", "captcha_token", "captcha_image", "wrong",      "correct", "boot_nonce"};

constexpr std::array<std::string_view, 6> kExactSections = {
    "anchors", "anchor", "products_catalog", "video_preferences", "subtitle", "source_ranges"};

// The cleaned texts of the answers given so far, for the known-secret generation they were
// cleaned with. Emptied whole when it grows past its budget: the texts of one answer fit many
// times over, so a warm poll finds them all.
class CleanedTexts {
 public:
  std::optional<std::string> find(const std::string& text, std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    if (generation != generation_) {
      return std::nullopt;
    }
    const auto found = cleaned_.find(text);
    if (found == cleaned_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  void store(const std::string& text, const std::string& cleaned, std::uint64_t generation) {
    if (text.size() > kLargestKept) {
      return;  // cut and cleaned again at the next answer: no screen waits for such a text
    }
    const std::lock_guard lock(mutex_);
    if (generation != generation_ || bytes_ + text.size() + cleaned.size() > kBudgetBytes) {
      cleaned_.clear();
      bytes_ = 0;
      generation_ = generation;
    }
    if (cleaned_.emplace(text, cleaned).second) {
      bytes_ += text.size() + cleaned.size();
    }
  }

 private:
  static constexpr std::size_t kBudgetBytes = 32U << 20U;
  static constexpr std::size_t kLargestKept = 1U << 20U;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> cleaned_;
  std::size_t bytes_ = 0;
  std::uint64_t generation_ = 0;
};

CleanedTexts& cleaned_texts() {
  static CleanedTexts* const texts = new CleanedTexts;
  return *texts;
}

bool listed(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether `value` names a place inside one of `roots`, on one line.
bool is_path_inside(const std::string& value, const std::vector<std::string>& roots) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return !root.empty() && value.starts_with(root) &&
           (value.size() == root.size() || value[root.size()] == '/' ||
            value[root.size()] == '\\' || root.back() == '/' || root.back() == '\\');
  });
}

// Whether `object` names a secret in one member and holds its value in another ({"name":
// "password", "value": …}, {"key": "api_secret", "val": …}).
bool names_a_secret(const Json& object) {
  for (const char* member : {"name", "key"}) {
    const auto found = object.find(member);
    if (found != object.end() && found->is_string() &&
        support_sanitizer::is_sensitive_key(found->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

bool is_value_member(std::string_view member) {
  return member == "value" || member == "val" || member == "data" || member == "content";
}

Json cleaned(const Json& value, std::string_view key, const std::vector<std::string>& roots) {
  if (value.is_object()) {
    const bool pair = names_a_secret(value);
    Json result = Json::object();
    for (const auto& [member, member_value] : value.items()) {
      if (pair && is_value_member(member) && member_value.is_string()) {
        result[member] = std::string(kHidden);
      } else {
        result[member] =
            listed(member, kExactSections) ? member_value : cleaned(member_value, member, roots);
      }
    }
    return result;
  }
  if (value.is_array()) {
    Json result = Json::array();
    for (const auto& item : value) {
      result.push_back(cleaned(item, key, roots));
    }
    return result;
  }
  if (!value.is_string()) {
    return value;
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (listed(key, kExactTexts) || is_path_inside(text, roots)) {
    return value;
  }
  if (!key.empty() && support_sanitizer::is_sensitive_key(key) && !text::trim(text).empty()) {
    return std::string(kHidden);
  }
  return clean_text(text);
}

}  // namespace

std::string clean_text(std::string_view text) {
  const std::uint64_t generation = known_secrets::generation();
  std::string key(text);
  if (auto found = cleaned_texts().find(key, generation)) {
    return std::move(*found);
  }
  std::string bounded;
  if (text::length(text) > kLongestCleanedText) {
    bounded = consumer_diagnostics::rewritable_start(text, kLongestCleanedText - 1);
    if (bounded.empty()) {
      bounded = text::cut(text, kLongestCleanedText - 1);
    }
    bounded += "…";
  } else {
    bounded = key;
  }
  std::string result = known_secrets::hide(sensitive_text::hide_secrets(bounded));
  cleaned_texts().store(key, result, generation);
  return result;
}

Json clean_for_page(const Json& body, const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> root_texts;
  for (const auto& root : roots) {
    if (!root.empty()) {
      root_texts.push_back(root.string());
    }
  }
  return cleaned(body, {}, root_texts);
}

}  // namespace vosketra::page_gate
