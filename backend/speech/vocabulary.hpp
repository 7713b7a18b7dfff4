// The learned correction vocabulary of a workspace: exact replacements (wrong phrase →
// correct phrase) applied before the model correction, learned from review edits through
// counted observations, and managed from the dashboard.
// Thread-safe within a process: writers and the dashboard share one re-entrant lock; every
// write replaces a whole file atomically, so readers in other processes see complete files.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::vocabulary {

VOSKETRA_DECLARE_ERROR(VocabularyError, ::vosketra::Error);

inline constexpr std::string_view kDefaultVocabularyFile = "config/learned_corrections.json";
inline constexpr std::string_view kDefaultObservationFile = "config/correction_observations.json";

struct AutoLearningConfig {
  bool enabled = true;
  int minimum_confirmations = 2;       // at least 2
  int maximum_phrase_characters = 12;  // at least 4
  int context_characters = 2;          // 1 to 4
};

using Pair = std::pair<std::string, std::string>;  // (wrong, correct)

struct AppliedRule {
  std::string wrong;
  std::string correct;
  int count = 0;
};

// The rule file (correction.learned_vocabulary_file) and the observation file
// (correction.auto_learning.observation_file); relative paths resolve against the data root.
std::filesystem::path vocabulary_path(const Json& config);
std::filesystem::path observation_path(const Json& config);
// The two settings' texts as configured (the default file name when blank), before resolving.
std::string vocabulary_file_setting(const Json& config);
std::string observation_file_setting(const Json& config);
// correction.auto_learning with defaults and bounds applied.
AutoLearningConfig auto_learning_config(const Json& config);

// The documents as stored; empty documents when a file is missing. Throws VocabularyError
// for an unreadable or non-object file, which is never repaired.
Json load_vocabulary(const Json& config);
Json load_observations(const Json& config);
Json empty_vocabulary();
Json empty_observations();

// The rules as applied: normalised, empty, identical and repeated pairs left out, longest
// wrong phrase first (equal lengths in file order).
std::vector<Pair> normalized_replacements(const Json& vocabulary);

// Applies the rule file (read afresh) to `text`; each rule replaces all its non-overlapping
// occurrences in the text as changed so far. Returns the text and the rules that applied.
std::pair<std::string, std::vector<AppliedRule>> apply_learned_corrections(std::string_view text,
                                                                           const Json& config);
// The distinct correct phrases, longest first, equal lengths by character codes.
std::vector<std::string> learned_correct_terms(const Json& config);

// Phrase pairs learnable from one review edit of a clip's subtitle text, in order found.
std::vector<Pair> extract_review_corrections(std::string_view before, std::string_view after,
                                             const Json& config);
// Counts one successful review for each distinct safe pair and promotes pairs that reached
// the minimum without conflict. Returns the summary.
Json record_review_corrections(const std::vector<Pair>& pairs, const Json& config,
                               const std::optional<std::string>& source = std::nullopt);
// Saves (or updates by wrong phrase) one rule and returns a copy. Throws VocabularyError
// "错词和正确词都不能为空" / "错词和正确词不能相同".
Json learn_replacement(std::string_view wrong, std::string_view correct, const Json& config,
                       std::string_view source = "manual_review");

Json learning_dashboard(const Json& config);
Json approve_learning_item(std::string_view wrong, std::string_view correct, const Json& config);
Json dismiss_learning_item(std::string_view wrong, std::string_view correct, const Json& config);
Json forget_learning_item(std::string_view wrong, std::string_view correct, const Json& config);

// The normalised pair when it may become a global rule, else nullopt.
std::optional<Pair> safe_learning_pair(std::string_view wrong, std::string_view correct,
                                       int maximum);
// True when the text holds a punctuation, symbol or control/format/private/unassigned
// character (white space aside).
bool contains_unsafe_characters(std::string_view text);

// Holds this process's vocabulary lock for the caller's scope (re-entrant), so that a rule
// learned meanwhile cannot fall between a reader's look at the file and its rewrite.
std::unique_lock<std::recursive_mutex> hold_vocabulary_lock();

// Replaces the rule file whole with `vocabulary`, under the vocabulary lock, atomically.
// Throws the file system's errors; the old file then stays.
void replace_vocabulary(const Json& config, const Json& vocabulary);

// Queues the account settings upload after a rule was saved: (workspace config.json path,
// configuration). Installed by the settings sync; until then saving a rule queues nothing.
// The hook must return at once and never throw into the caller.
using SettingsUploadHook =
    std::function<void(const std::filesystem::path& config_path, const Json& config)>;
void set_settings_upload_hook(SettingsUploadHook hook);

}  // namespace vosketra::vocabulary
