#include "roles/page_gate.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <shared_mutex>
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

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// What the gate made of each text of the answers given so far, for the known-secret generation
// it was made with: nothing for a text that passes as it is (most of them), else the cleaned
// text. A poll whose sources did not change finds every text without copying one. Emptied whole
// when it grows past its budget, which the texts of one answer fit many times over.
class CleanedTexts {
 public:
  // nullopt when `text` was not seen in this generation; else what it becomes (nullopt inside:
  // it stays as it is).
  std::optional<std::optional<std::string>> find(std::string_view text,
                                                 std::uint64_t generation) const {
    const std::shared_lock lock(mutex_);
    if (generation != generation_) {
      return std::nullopt;
    }
    const auto found = cleaned_.find(text);
    if (found == cleaned_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  void store(std::string_view text, const std::optional<std::string>& cleaned,
             std::uint64_t generation) {
    if (text.size() > kLargestKept) {
      return;  // cut and cleaned again at the next answer: no screen waits for such a text
    }
    const std::size_t bytes = text.size() + (cleaned ? cleaned->size() : 0);
    const std::unique_lock lock(mutex_);
    if (generation != generation_ || bytes_ + bytes > kBudgetBytes) {
      cleaned_.clear();
      bytes_ = 0;
      generation_ = generation;
    }
    if (cleaned_.emplace(std::string(text), cleaned).second) {
      bytes_ += bytes;
    }
  }

 private:
  static constexpr std::size_t kBudgetBytes = 32U << 20U;
  static constexpr std::size_t kLargestKept = 1U << 20U;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> cleaned_;
  std::size_t bytes_ = 0;
  std::uint64_t generation_ = 0;
};

CleanedTexts& cleaned_texts() {
  static CleanedTexts* const texts = new CleanedTexts;
  return *texts;
}

// `text` cleaned, or nullopt when it passes as it is.
std::optional<std::string> cleaned_or_same(std::string_view text) {
  const std::uint64_t generation = known_secrets::generation();
  if (auto found = cleaned_texts().find(text, generation)) {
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
    bounded = std::string(text);
  }
  std::string result = known_secrets::hide(sensitive_text::hide_secrets(bounded));
  std::optional<std::string> cleaned;
  if (result != text) {
    cleaned = std::move(result);
  }
  cleaned_texts().store(text, cleaned, generation);
  return cleaned;
}

// Whether a name means a secret, judged once per name for the process: every poll's answer
// repeats the same few hundred keys, and its records' names, and judging one costs the name
// rules. Emptied whole when it grows past its budget.
class NameVerdicts {
 public:
  bool names_secret(std::string_view name) {
    if (name.size() > kLongestKept) {
      return support_sanitizer::is_sensitive_key(name);
    }
    {
      const std::shared_lock lock(mutex_);
      const auto found = verdicts_.find(name);
      if (found != verdicts_.end()) {
        return found->second;
      }
    }
    const bool secret = support_sanitizer::is_sensitive_key(name);
    const std::unique_lock lock(mutex_);
    if (verdicts_.size() >= kLargestCount) {
      verdicts_.clear();
    }
    verdicts_.emplace(std::string(name), secret);
    return secret;
  }

 private:
  static constexpr std::size_t kLongestKept = 256;
  static constexpr std::size_t kLargestCount = 1U << 16U;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> verdicts_;
};

bool names_secret(std::string_view name) {
  static NameVerdicts* const verdicts = new NameVerdicts;
  return verdicts->names_secret(name);
}

bool listed(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What the gate does with a member by its key.
enum class KeyKind { exact_section, exact_text, secret, text };

// One walk over an answer: the workspace's folders, and what each key seen means, judged once a
// walk (an answer repeats a few hundred keys over thousands of members).
class Walk {
 public:
  explicit Walk(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  KeyKind kind_of(std::string_view key) {
    const auto [found, added] = kinds_.try_emplace(key, KeyKind::text);
    if (added) {
      found->second = listed(key, kExactSections) ? KeyKind::exact_section
                      : listed(key, kExactTexts)  ? KeyKind::exact_text
                      : names_secret(key)         ? KeyKind::secret
                                                  : KeyKind::text;
    }
    return found->second;
  }

  // Whether `value` names a place inside one of the workspace's folders, on one line. A text
  // that only starts with one ("<folder>/a.flv: password=…", as a tool's error quotes its
  // input) is no path: no file name holds ":" past the drive, and a "=" is what a secret's name
  // is joined to its value with.
  bool is_path_inside(const std::string& value) const {
    const bool drive = value.size() > 2 && value[1] == ':';
    const bool absolute = value.starts_with('/') || value.starts_with('\\') || drive;
    if (!absolute || value.find_first_of("\r\n=") != std::string::npos ||
        value.find(':', drive ? 2 : 0) != std::string::npos) {
      return false;
    }
    return std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
      return !root.empty() && value.starts_with(root) &&
             (value.size() == root.size() || value[root.size()] == '/' ||
              value[root.size()] == '\\' || root.back() == '/' || root.back() == '\\');
    });
  }

  // Whether `object` names a secret in one member and holds its value in another ({"name":
  // "password", "value": …}, {"key": "api_secret", "val": …}).
  static bool names_a_secret(const Json& object) {
    // Not judged through kind_of: the name is a value the walk may replace, not a key it keeps.
    for (const char* member : {"name", "key"}) {
      const auto found = object.find(member);
      if (found != object.end() && found->is_string() &&
          names_secret(found->get_ref<const std::string&>())) {
        return true;
      }
    }
    return false;
  }

  void clean(Json& value, std::string_view key) {
    if (value.is_object()) {
      const bool pair = names_a_secret(value);
      for (auto member : value.items()) {
        const std::string& name = member.key();
        if (pair && is_value_member(name) && member.value().is_string()) {
          member.value() = std::string(kHidden);
        } else if (kind_of(name) != KeyKind::exact_section) {
          clean(member.value(), name);
        }
      }
    } else if (value.is_array()) {
      for (Json& item : value) {
        clean(item, key);
      }
    } else if (value.is_string()) {
      clean_string(value, key.empty() ? KeyKind::text : kind_of(key));
    }
  }

 private:
  static bool is_value_member(std::string_view member) {
    return member == "value" || member == "val" || member == "data" || member == "content";
  }

  void clean_string(Json& value, KeyKind kind) {
    const std::string& text = value.get_ref<const std::string&>();
    if (kind == KeyKind::exact_text || is_path_inside(text)) {
      return;
    }
    if (kind == KeyKind::secret && !text::trim(text).empty()) {
      value = std::string(kHidden);
    } else if (auto cleaned = cleaned_or_same(text)) {
      value = std::move(*cleaned);
    }
  }

  std::vector<std::string> roots_;
  // Views of keys held by the answer walked, which outlives the walk.
  std::unordered_map<std::string_view, KeyKind> kinds_;
};

}  // namespace

std::string clean_text(std::string_view text) {
  auto cleaned = cleaned_or_same(text);
  return cleaned ? std::move(*cleaned) : std::string(text);
}

Json clean_for_page(Json body, const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> root_texts;
  for (const auto& root : roots) {
    if (!root.empty()) {
      root_texts.push_back(root.string());
    }
  }
  Walk(std::move(root_texts)).clean(body, {});
  return body;
}

}  // namespace vosketra::page_gate
