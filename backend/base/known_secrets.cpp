/*
 * Remembers the secret values each source last reported and replaces them in text. Reported values
 * are expanded into their encoded forms and stored by source, and one finder is rebuilt over all
 * sources; hiding text uses whichever finder is current. The registry is shared by the whole
 * process under one mutex, but the search itself runs outside the lock on a shared pointer, so a
 * rebuild cannot destroy a finder in use.
 */
#include "base/known_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/known_values.hpp"
#include "base/sensitive_text.hpp"
#include "base/text.hpp"

namespace vosketra::known_secrets {
namespace {

constexpr std::size_t kShortestValue = 8;
constexpr std::string_view kHidden = "[已隐藏]";

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> forms_by_source;
  std::shared_ptr<const known_values::ValueFinder> finder;
  std::atomic<std::uint64_t> generation{0};
};

Registry& registry() {
  // Never destroyed: a thread may still log while the process ends.
  static Registry* const instance = new Registry;
  return *instance;
}

std::shared_ptr<const known_values::ValueFinder> current_finder() {
  Registry& known = registry();
  const std::lock_guard lock(known.mutex);
  return known.finder;
}

}  // namespace

void remember(std::string_view source, const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& value : values) {
    const std::string trimmed = text::trim(text::sanitize_utf8(value));
    if (text::length(trimmed) < kShortestValue) {
      continue;
    }
    for (std::string& form : sensitive_text::encoded_forms(trimmed)) {
      // A part of a longer base64 text can be a few characters: alone they are ordinary words.
      if (text::length(form) >= kShortestValue) {
        forms.push_back(std::move(form));
      }
    }
  }
  std::sort(forms.begin(), forms.end());
  // Sorted and without repeats, the list compares equal whatever order the values came in.
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());

  Registry& known = registry();
  const std::lock_guard lock(known.mutex);
  // A new source starts with an empty list, so reporting only short values for it leaves the
  // generation unchanged.
  auto& kept = known.forms_by_source[std::string(source)];
  if (kept == forms) {
    return;
  }
  // Replaces the source's earlier list: values left out this time are dropped unless another
  // source holds them.
  kept = std::move(forms);
  std::vector<std::string_view> all;
  for (const auto& [name, source_forms] : known.forms_by_source) {
    all.insert(all.end(), source_forms.begin(), source_forms.end());
  }
  known.finder = all.empty() ? nullptr : std::make_shared<const known_values::ValueFinder>(all);
  // Raised under the lock after the swap, so whoever sees the new number then gets this finder or
  // a later one.
  known.generation.fetch_add(1);
}

std::string hide(std::string_view text) {
  const auto finder = current_finder();
  if (!finder) {
    return std::string(text);
  }
  return finder->replace_covered(text, kHidden);
}

std::uint64_t generation() { return registry().generation.load(); }

}  // namespace vosketra::known_secrets
