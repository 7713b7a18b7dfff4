/*
 * Learns wrong-to-correct text replacements from edited lines and applies them to later text. Its
 * lasting state is two JSON documents, read afresh when needed: observations, which count how
 * often a pair was seen, and the vocabulary, whose replacements are the rules in force. Old and
 * new lines are compared to get candidate pairs, recording a pair raises its count, and a pair
 * that reaches the threshold without a conflict becomes a rule. Functions that change a document
 * hold one recursive lock from load to write, so that concurrent changes in the process do not
 * overwrite each other. Plain loading and applying take no lock.
 */
#include "speech/vocabulary.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "speech/gestalt.hpp"

namespace vosketra::vocabulary {
namespace {

namespace fs = std::filesystem;

// Recursive because a caller may hold it through hold_vocabulary_lock and then call functions here
// that lock again on the same thread; a plain mutex would deadlock there.
std::recursive_mutex& module_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Guards just the hook slot, apart from the module lock, so that installing a hook need not wait
// for work on the documents.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the slot itself, so hook_mutex must be held while it is read or assigned.
SettingsUploadHook& upload_hook() {
  static SettingsUploadHook hook;
  return hook;
}

// A missing key or a non-object gives a shared null, so lookups can be nested without checks
// between them. Otherwise the reference points into the given object and must not outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json absent;
  return object.is_object() && object.contains(key) ? object[key] : absent;
}

std::string text_of(const Json& value) {
  if (value.is_null()) {
    return {};
  }
  return value.is_string() ? value.get<std::string>() : json_text::as_text(value);
}

// Pairs are compared in this form, so texts that differ only in the length of a whitespace run
// count as the same.
std::string normalize(std::string_view value) { return text::collapse_whitespace(value); }

// Expects text from normalize, because the plain space is the one blank it discounts: "ab cd"
// gives 5 - 1 = 4.
std::size_t visible_length(const std::string& normalized) {
  std::size_t blanks = std::count(normalized.begin(), normalized.end(), ' ');
  return text::length(normalized) - blanks;
}

// A setting read as a whole number, where 0, null, an empty text or a non-number mean
// "use the default".
int setting_or(const Json& value, int fallback) {
  if (value.is_number_integer()) {
    return value.get<int>() == 0 ? fallback : value.get<int>();
  }
  if (value.is_number_float()) {
    // The cast cuts toward zero before the zero test, so 3.7 gives 3 while 0.9 becomes 0 and takes
    // the fallback.
    const int whole = static_cast<int>(value.get<double>());
    return whole == 0 ? fallback : whole;
  }
  if (value.is_string()) {
    try {
      // stoi reads a leading number, so "5 times" gives 5; text without one, or out of int range,
      // throws and takes the fallback.
      const int whole = std::stoi(text::trim(value.get<std::string>()));
      return whole == 0 ? fallback : whole;
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

using time_text::now_stamp;
using time_text::Stamp;

// A file that does not exist reads as the given empty document, but one that cannot be read or
// holds no object throws. Callers write the whole document back, so treating a damaged file as
// empty would replace its contents at the next change.
Json read_document(const fs::path& path, const Json& empty, const std::string& read_failed,
                   const std::string& invalid) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    return empty;
  }
  Json document;
  try {
    document = json_text::read_file(path);
  } catch (const std::exception& failure) {
    throw VocabularyError(read_failed + path.string() + " | " + failure.what());
  }
  if (!document.is_object()) {
    throw VocabularyError(invalid + path.string());
  }
  return document;
}

// The folder is made first, so that the first write to a new location has somewhere to go.
void write_document(const fs::path& path, const Json& document) {
  fs::create_directories(path.parent_path());
  utils::write_json(path, document);
}

// Replaces a missing or non-array member with an empty array, so the caller can append at once.
// The reference points into the document, and edits through it are part of what is written later.
Json& list_member(Json& document, const char* key) {
  if (!document.contains(key) || !document[key].is_array()) {
    document[key] = Json::array();
  }
  return document[key];
}

// The read-only counterpart of list_member: a missing or wrongly typed list reads as a shared
// empty array and the document is left unchanged.
const Json& list_of(const Json& document, const char* key) {
  static const Json empty = Json::array();
  const Json& value = member(document, key);
  return value.is_array() ? value : empty;
}

// An item that is not an object, or lacks a side, gives empty text there instead of failing.
Pair pair_of(const Json& item) {
  return {normalize(text_of(member(item, "wrong"))), normalize(text_of(member(item, "correct")))};
}

// Built from the filtered rules, so membership means that the pair is one
// apply_learned_corrections would use, not merely that an entry is stored.
std::set<Pair> rule_pairs(const Json& vocabulary) {
  const auto rules = normalized_replacements(vocabulary);
  return {rules.begin(), rules.end()};
}

void stamp_document(Json& document, const Stamp& stamp) {
  document["updated_at"] = stamp.local;
  document["updated_at_utc"] = stamp.utc;
}

// The count starts at 0 because the callers set it after the lookup, in the same way for old and
// new entries; a first recorded sighting therefore ends at 1.
Json new_observation(const Pair& pair, const Stamp& stamp) {
  return {{"wrong", pair.first},       {"correct", pair.second},      {"confirmations", 0},
          {"promoted", false},         {"created_at", stamp.local},   {"created_at_utc", stamp.utc},
          {"updated_at", stamp.local}, {"updated_at_utc", stamp.utc}, {"last_source", nullptr},
          {"conflict", false}};
}

// The index of the pair's observation, appending a new one when there is none.
std::size_t find_or_add_observation(Json& observations, const Pair& pair, const Stamp& stamp) {
  // Both sides must match after normalising, so the same wrong text with another correct text gets
  // an entry of its own. An index is returned because it survives the append and lets the conflict
  // scan skip this entry.
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (observations[i].is_object() && pair_of(observations[i]) == pair) {
      return i;
    }
  }
  observations.push_back(new_observation(pair, stamp));
  return observations.size() - 1;
}

// Items that are not objects are kept without asking the predicate. The list is rebuilt, so
// indexes and references to its items are void afterwards; the count lets callers report that
// nothing matched.
std::size_t remove_items(Json& list, const std::function<bool(const Json&)>& matches) {
  Json kept = Json::array();
  std::size_t removed = 0;
  for (const auto& item : list) {
    if (item.is_object() && matches(item)) {
      ++removed;
    } else {
      kept.push_back(item);
    }
  }
  list = std::move(kept);
  return removed;
}

// Accepts \n, \r\n and a lone \r as line ends, then trims the lines and drops blank ones. Both
// "a\r\n\r\nb" and "a\nb" give {"a", "b"}, so added or removed blank lines do not upset the
// pairing of old and new lines.
std::vector<std::string> split_lines(std::string_view value) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
        ++i;
      }
      lines.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next line is
      // gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  lines.push_back(std::move(current));
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) {
      kept.push_back(std::move(trimmed));
    }
  }
  return kept;
}

// Gathers the known phrases that a change may be widened to: the two configured lists and the
// correct sides of the learned rules. They are held as code points because the spans they are
// matched against are counted that way. With the shortest first, the first term found to cover a
// change is also the tightest one.
std::vector<std::u32string> covering_terms(const Json& config, int maximum) {
  const Json& correction = member(config, "correction");
  std::vector<std::string> terms;
  for (const char* key : {"glossary", "risk_keywords"}) {
    for (const auto& item : list_of(correction, key)) {
      terms.push_back(normalize(text_of(item)));
    }
  }
  for (auto& term : learned_correct_terms(config)) {
    terms.push_back(std::move(term));
  }
  std::vector<std::u32string> kept;
  for (const auto& term : terms) {
    if (!term.empty() && visible_length(term) <= static_cast<std::size_t>(maximum)) {
      kept.push_back(gestalt::code_points(term));
    }
  }
  // Shortest first; terms of equal length keep the order of the lists above.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return kept;
}

// Turns the differences within one edited line into replacement phrases. A bare changed character
// would match far too often as a rule, so a change is widened to a known term that covers it, or
// else by some neighbouring characters.
std::vector<Pair> pairs_from_line(const std::u32string& before, const std::u32string& after,
                                  const std::vector<std::u32string>& terms,
                                  const AutoLearningConfig& settings) {
  const gestalt::SequenceMatcher matcher(before, after);
  std::vector<gestalt::Opcode> spans;
  for (const auto& code : matcher.opcodes()) {
    if (code.tag != gestalt::Tag::equal) {
      spans.push_back(code);
    }
  }
  // A line that is too different, or changed in three or more places, is taken as rewritten rather
  // than corrected and yields nothing.
  if (matcher.ratio() < 0.55 || spans.size() > 2) {
    return {};
  }
  std::vector<Pair> pairs;
  const std::size_t context = static_cast<std::size_t>(settings.context_characters);
  for (const auto& span : spans) {
    // An empty span on the new side is a pure deletion, which offers no correct text. A pure
    // insertion goes on, and gets its wrong text from the widening below.
    if (span.second_begin == span.second_end) {
      continue;
    }
    std::optional<std::pair<std::size_t, std::size_t>> cover;
    for (const auto& term : terms) {
      // An early occurrence of the term may lie elsewhere in the line, so the search goes on until
      // one encloses the whole change. Stepping by one also finds overlapping occurrences.
      for (std::size_t at = after.find(term); at != std::u32string::npos;
           at = after.find(term, at + 1)) {
        if (at <= span.second_begin && at + term.size() >= span.second_end) {
          cover = std::make_pair(at, at + term.size());
          break;
        }
      }
      if (cover) {
        break;
      }
    }
    std::u32string wrong;
    std::u32string correct;
    if (cover) {
      // The old side is widened by as much as the term extends past the change on the new side.
      // For "we use pithon now" edited to "we use python now" with the term "python", the change
      // is [8, 9) and the term [7, 13), so left is 1, right is 4, and the old text is taken from
      // [7, 13): "pithon".
      const std::size_t left = span.second_begin - cover->first;
      const std::size_t right = cover->second - span.second_end;
      const std::size_t begin = span.first_begin > left ? span.first_begin - left : 0;
      const std::size_t end = std::min(before.size(), span.first_end + right);
      wrong = before.substr(begin, end - begin);
      correct = after.substr(cover->first, cover->second - cover->first);
    } else {
      // With no covering term, the same number of characters is added on both sides: with 2, a
      // change at [8, 9) becomes [6, 11). The comparison before subtracting stops at the line
      // start, where the unsigned value would otherwise wrap.
      const std::size_t a_begin = span.first_begin > context ? span.first_begin - context : 0;
      const std::size_t a_end = std::min(before.size(), span.first_end + context);
      const std::size_t b_begin = span.second_begin > context ? span.second_begin - context : 0;
      const std::size_t b_end = std::min(after.size(), span.second_end + context);
      wrong = before.substr(a_begin, a_end - a_begin);
      correct = after.substr(b_begin, b_end - b_begin);
    }
    // The limits are checked after widening, so a change of one character can pass the minimum of
    // two with the help of its surroundings.
    if (auto safe = safe_learning_pair(gestalt::to_utf8(wrong), gestalt::to_utf8(correct),
                                       settings.maximum_phrase_characters)) {
      pairs.push_back(std::move(*safe));
    }
  }
  return pairs;
}

// Adds or updates one rule and writes the vocabulary at once. The caller must hold the module
// lock, because the load, the edit and the write have to be one unit. The pair must already be
// normalised and checked; nothing is refused here.
Json learn_locked(const Pair& pair, const Json& config, std::string_view source) {
  const fs::path path = vocabulary_path(config);
  Json vocabulary = load_vocabulary(config);
  Json& rules = list_member(vocabulary, "replacements");
  const Stamp stamp = now_stamp();
  Json* rule = nullptr;
  for (auto& item : rules) {
    // The match is on the wrong text alone, so learning another correct text changes the existing
    // rule instead of adding a rival to it.
    if (item.is_object() && text::trim(text_of(member(item, "wrong"))) == pair.first) {
      rule = &item;
      break;
    }
  }
  if (rule != nullptr) {
    // Learning a rule again raises its use count, so 3 becomes 4; a missing or non-numeric count
    // is taken as 0 and becomes 1, the value a new rule starts with.
    const Json& uses = member(*rule, "uses");
    (*rule)["correct"] = pair.second;
    (*rule)["uses"] = (uses.is_number() ? uses.get<std::int64_t>() : 0) + 1;
    (*rule)["source"] = std::string(source);
  } else {
    rules.push_back({{"wrong", pair.first},
                     {"correct", pair.second},
                     {"uses", 1},
                     {"source", std::string(source)},
                     {"created_at", stamp.local},
                     {"created_at_utc", stamp.utc}});
    // The pointer is taken after the append, since growing the array can move its items.
    rule = &rules.back();
  }
  (*rule)["updated_at"] = stamp.local;
  (*rule)["updated_at_utc"] = stamp.utc;
  const Json saved = *rule;
  stamp_document(vocabulary, stamp);
  write_document(path, vocabulary);

  // The hook runs after the file is written, and only for a configuration that names an account
  // workspace file.
  const std::string workspace_config =
      text::trim(text_of(member(member(config, "account_workspace"), "config_path")));
  if (!workspace_config.empty()) {
    SettingsUploadHook hook;
    {
      // The hook is copied under its mutex and called after that is released, so it may install
      // another hook without deadlock. The caller's module lock is still held during the call, so
      // a hook must not wait for another thread that needs the vocabulary lock.
      std::lock_guard guard(hook_mutex());
      hook = upload_hook();
    }
    if (hook) {
      hook(fs::path(workspace_config), config);
    }
  }
  return saved;
}

// Only normalises: an empty side passes through, so callers that need text must test for it.
Pair required_pair(std::string_view wrong, std::string_view correct) {
  return {normalize(wrong), normalize(correct)};
}

}  // namespace

// Missing, null and blank all select the default file; blankness is judged on a trimmed copy and a
// configured text is returned as stored.
std::string vocabulary_file_setting(const Json& config) {
  std::string configured = text_of(member(member(config, "correction"), "learned_vocabulary_file"));
  if (text::trim(configured).empty()) {
    configured = std::string(kDefaultVocabularyFile);
  }
  return configured;
}

std::string observation_file_setting(const Json& config) {
  std::string configured =
      text_of(member(member(member(config, "correction"), "auto_learning"), "observation_file"));
  if (text::trim(configured).empty()) {
    configured = std::string(kDefaultObservationFile);
  }
  return configured;
}

fs::path vocabulary_path(const Json& config) {
  return utils::resolve_project_path(vocabulary_file_setting(config));
}

fs::path observation_path(const Json& config) {
  return utils::resolve_project_path(observation_file_setting(config));
}

// Learning is on unless switched off, and the numbers are forced into workable ranges here, so the
// rest of the code uses them without checks.
AutoLearningConfig auto_learning_config(const Json& config) {
  const Json& settings = member(member(config, "correction"), "auto_learning");
  AutoLearningConfig result;
  result.enabled = json_text::truthy(json_text::member(settings, "enabled"), true);
  // With a floor of 2, a single sighting cannot promote a pair by itself, even when 1 is
  // configured.
  result.minimum_confirmations =
      std::max(2, setting_or(member(settings, "minimum_confirmations"), 2));
  // The floor also rules out negative values, which the later casts to std::size_t would turn into
  // huge limits.
  result.maximum_phrase_characters =
      std::max(4, setting_or(member(settings, "maximum_phrase_characters"), 12));
  // 0 means the default of 2 because setting_or treats it so, while -1 becomes 1 and 9 becomes 4.
  result.context_characters =
      std::clamp(setting_or(member(settings, "context_characters"), 2), 1, 4);
  return result;
}

Json empty_vocabulary() {
  return {{"schema_version", 1},
          {"updated_at", nullptr},
          {"updated_at_utc", nullptr},
          {"replacements", Json::array()}};
}

Json empty_observations() {
  return {{"schema_version", 1},
          {"updated_at", nullptr},
          {"updated_at_utc", nullptr},
          {"observations", Json::array()}};
}

// Takes no lock. A caller that means to write the document back must hold the module lock from
// before this load until after the write.
Json load_vocabulary(const Json& config) {
  return read_document(vocabulary_path(config), empty_vocabulary(), "学习词库读取失败：",
                       "学习词库格式无效：");
}

Json load_observations(const Json& config) {
  return read_document(observation_path(config), empty_observations(), "纠错观察记录读取失败：",
                       "纠错观察记录格式无效：");
}

// Gives the rules in the order they are applied. Entries with an empty side, with equal sides or
// repeating an earlier pair are skipped; two entries with the same wrong text but different
// correct texts both stay.
std::vector<Pair> normalized_replacements(const Json& vocabulary) {
  std::vector<Pair> rules;
  std::set<Pair> seen;
  for (const auto& item : list_of(vocabulary, "replacements")) {
    if (!item.is_object()) {
      continue;
    }
    Pair pair = pair_of(item);
    if (pair.first.empty() || pair.second.empty() || pair.first == pair.second ||
        !seen.insert(pair).second) {
      continue;
    }
    rules.push_back(std::move(pair));
  }
  // Longest wrong text first, so a short rule cannot break up a longer phrase: with "ab" to "x"
  // and "abc" to "y", the text "abc" becomes "y" and not "xc". Equal lengths keep their stored
  // order.
  std::stable_sort(rules.begin(), rules.end(), [](const Pair& a, const Pair& b) {
    return text::length(a.first) > text::length(b.first);
  });
  return rules;
}

// Runs the rules one after another, each on the result of the ones before, so they can chain:
// "abc" to "de" followed by "de" to "f" turns "abc" into "f". Only rules that matched are
// reported, with their number of replacements.
std::pair<std::string, std::vector<AppliedRule>> apply_learned_corrections(std::string_view input,
                                                                           const Json& config) {
  std::string current(input);
  std::vector<AppliedRule> applied;
  for (const auto& [wrong, correct] : normalized_replacements(load_vocabulary(config))) {
    std::string changed;
    int count = 0;
    std::size_t from = 0;
    for (std::size_t at = current.find(wrong); at != std::string::npos;
         at = current.find(wrong, from)) {
      changed.append(current, from, at - from);
      changed += correct;
      // The search resumes behind the match in the unchanged source, so inserted text is not
      // searched again by the same rule: "a" to "aa" turns "aba" into "aabaa" with a count of 2.
      // This needs a non-empty wrong text, which normalized_replacements ensures; an empty one
      // would loop forever.
      from = at + wrong.size();
      ++count;
    }
    if (count > 0) {
      changed.append(current, from, std::string::npos);
      current = std::move(changed);
      applied.push_back({wrong, correct, count});
    }
  }
  return {current, applied};
}

// Several rules may share a correct text, so the set removes repeats before the terms are ordered
// longest first.
std::vector<std::string> learned_correct_terms(const Json& config) {
  std::set<std::string> distinct;
  for (const auto& rule : normalized_replacements(load_vocabulary(config))) {
    distinct.insert(rule.second);
  }
  std::vector<std::string> terms(distinct.begin(), distinct.end());
  // UTF-8 byte order is code point order, so the set already sorted equal lengths.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return text::length(a) > text::length(b); });
  return terms;
}

// The gate for pairs taken from edits, and for manual approval: both sides must be present,
// differ, have from 2 to `maximum` visible characters and hold no unsafe ones. Spaces do not
// count, so "a b" has length 2 and passes the minimum. The normalised pair is returned, and that
// form should be stored.
std::optional<Pair> safe_learning_pair(std::string_view wrong, std::string_view correct,
                                       int maximum) {
  Pair pair = required_pair(wrong, correct);
  if (pair.first.empty() || pair.second.empty() || pair.first == pair.second) {
    return std::nullopt;
  }
  for (const auto* side : {&pair.first, &pair.second}) {
    const std::size_t length = visible_length(*side);
    if (length < 2 || length > static_cast<std::size_t>(maximum) ||
        contains_unsafe_characters(*side)) {
      return std::nullopt;
    }
  }
  return pair;
}

// True for punctuation, symbols and the control, format, private-use or unassigned categories;
// "3.5" is caught by its point, while letters, digits and combining marks pass. Whitespace is let
// through first because tabs and line breaks are themselves control characters.
bool contains_unsafe_characters(std::string_view value) {
  for (char32_t c : gestalt::code_points(value)) {
    if (text::is_space(c)) {
      continue;
    }
    const auto mask = U_MASK(u_charType(static_cast<UChar32>(c)));
    if ((mask & (U_GC_P_MASK | U_GC_S_MASK | U_GC_C_MASK)) != 0) {
      return true;
    }
  }
  return false;
}

// Compares two versions of a text and proposes pairs without storing anything;
// record_review_corrections does the counting.
std::vector<Pair> extract_review_corrections(std::string_view before, std::string_view after,
                                             const Json& config) {
  const AutoLearningConfig settings = auto_learning_config(config);
  if (!settings.enabled) {
    return {};
  }
  const auto old_lines = split_lines(before);
  const auto new_lines = split_lines(after);
  // Lines are matched by position, so after a split or merged line there is no telling which
  // belong together, and nothing is proposed.
  if (old_lines.empty() || old_lines.size() != new_lines.size()) {
    return {};
  }
  // Built once for all lines, because it loads the vocabulary from disk.
  const auto terms = covering_terms(config, settings.maximum_phrase_characters);
  std::vector<Pair> kept;
  for (std::size_t i = 0; i < old_lines.size(); ++i) {
    if (old_lines[i] == new_lines[i]) {
      continue;
    }
    for (auto& pair : pairs_from_line(gestalt::code_points(old_lines[i]),
                                      gestalt::code_points(new_lines[i]), terms, settings)) {
      if (std::find(kept.begin(), kept.end(), pair) == kept.end()) {
        kept.push_back(std::move(pair));
      }
    }
  }
  return kept;
}

// Counts one sighting for each distinct usable pair and promotes those that are ready. When
// learning is off or no pair passes the checks, it returns before loading or writing either
// document.
Json record_review_corrections(const std::vector<Pair>& pairs, const Json& config,
                               const std::optional<std::string>& source) {
  std::lock_guard guard(module_lock());
  const AutoLearningConfig settings = auto_learning_config(config);
  Json summary = {{"enabled", settings.enabled},
                  {"minimum_confirmations", settings.minimum_confirmations},
                  {"observed", 0},
                  {"promoted", 0},
                  {"items", Json::array()}};
  if (!settings.enabled) {
    return summary;
  }
  // A pair repeated within one call counts once, so a single edited text cannot reach the
  // threshold by repetition.
  std::vector<Pair> distinct;
  for (const auto& [wrong, correct] : pairs) {
    auto safe = safe_learning_pair(wrong, correct, settings.maximum_phrase_characters);
    if (safe && std::find(distinct.begin(), distinct.end(), *safe) == distinct.end()) {
      distinct.push_back(std::move(*safe));
    }
  }
  if (distinct.empty()) {
    return summary;
  }
  Json document = load_observations(config);
  Json& observations = list_member(document, "observations");
  // An in-memory copy of the rules, updated on promotion so that later pairs of this call are
  // checked against rules just learned.
  std::set<Pair> rules = rule_pairs(load_vocabulary(config));
  int promoted_count = 0;
  for (const auto& pair : distinct) {
    const Stamp stamp = now_stamp();
    const std::size_t index = find_or_add_observation(observations, pair, stamp);
    Json& observation = observations[index];
    const Json& confirmations = member(observation, "confirmations");
    // With a minimum of 2, the first call leaves the count at 1 and the second makes it 2, which
    // is enough to promote. A count that is not a number starts from 0.
    const std::int64_t count =
        (confirmations.is_number() ? confirmations.get<std::int64_t>() : 0) + 1;
    observation["confirmations"] = count;
    observation["updated_at"] = stamp.local;
    observation["updated_at_utc"] = stamp.utc;
    if (source) {
      observation["last_source"] = *source;
    }
    // A pair conflicts when the same wrong text has another correct text, either in a rule or in
    // an observation confirmed at least once. A conflict stops automatic promotion however high
    // the count; approve_learning_item can still settle it.
    bool conflict = false;
    for (const auto& rule : rules) {
      conflict = conflict || (rule.first == pair.first && rule.second != pair.second);
    }
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const Json& other = observations[i];
      if (i == index || !other.is_object()) {
        continue;
      }
      const Pair other_pair = pair_of(other);
      const Json& other_count = member(other, "confirmations");
      if (other_pair.first == pair.first && !other_pair.second.empty() &&
          other_pair.second != pair.second && other_count.is_number() &&
          other_count.get<double>() >= 1) {
        conflict = true;
      }
    }
    observation["conflict"] = conflict;
    bool promoted_now = false;
    // A pair that is already a rule is just marked, without raising the rule's use count. An entry
    // marked as promoted whose rule is gone is not promoted again here.
    if (rules.count(pair) > 0) {
      observation["promoted"] = true;
    } else if (!conflict && !json_text::truthy(json_text::member(observation, "promoted")) &&
               count >= settings.minimum_confirmations) {
      learn_locked(pair, config, "automatic_review");
      std::erase_if(rules, [&](const Pair& rule) { return rule.first == pair.first; });
      rules.insert(pair);
      observation["promoted"] = true;
      observation["promoted_at"] = stamp.local;
      observation["promoted_at_utc"] = stamp.utc;
      promoted_now = true;
      ++promoted_count;
    }
    summary["items"].push_back(
        {{"wrong", pair.first},
         {"correct", pair.second},
         {"confirmations", count},
         {"promoted", json_text::truthy(json_text::member(observation, "promoted"))},
         {"promoted_now", promoted_now}});
  }
  summary["observed"] = distinct.size();
  summary["promoted"] = promoted_count;
  // Promoted rules were already written inside the loop. Should this write fail, the rule stays in
  // force, and a later sighting marks its observation through the rules check above.
  stamp_document(document, now_stamp());
  write_document(observation_path(config), document);
  return summary;
}

// The direct way to teach a rule: it needs two different, non-empty texts but applies no length or
// character limits, asks for no confirmations and leaves the observations alone.
Json learn_replacement(std::string_view wrong, std::string_view correct, const Json& config,
                       std::string_view source) {
  std::lock_guard guard(module_lock());
  const Pair pair = required_pair(wrong, correct);
  if (pair.first.empty() || pair.second.empty()) {
    throw VocabularyError("错词和正确词都不能为空");
  }
  if (pair.first == pair.second) {
    throw VocabularyError("错词和正确词不能相同");
  }
  return learn_locked(pair, config, source);
}

// Merges both documents into one list for display and writes neither. Observations come first,
// then rules that no listed observation covers, and conflicts are worked out again from the merged
// list rather than taken from the stored flags.
Json learning_dashboard(const Json& config) {
  std::lock_guard guard(module_lock());
  const AutoLearningConfig settings = auto_learning_config(config);
  const Json vocabulary = load_vocabulary(config);
  const Json observations = load_observations(config);
  std::map<Pair, Json> rule_by_pair;
  for (const auto& item : list_of(vocabulary, "replacements")) {
    if (item.is_object()) {
      // emplace keeps the first entry of a repeated pair, the same one normalized_replacements
      // keeps. That filtered list comes from the same items, so the lookups by pair below find an
      // entry.
      rule_by_pair.emplace(pair_of(item), item);
    }
  }
  const std::set<Pair> rules = rule_pairs(vocabulary);
  std::vector<Json> items;
  std::set<Pair> observed;
  for (const auto& observation : list_of(observations, "observations")) {
    if (!observation.is_object()) {
      continue;
    }
    const Pair raw = pair_of(observation);
    // Observations outside the current limits are not listed. If such a pair is a rule, the loop
    // over the rules still shows it, because it was not added to `observed`.
    auto pair = safe_learning_pair(raw.first, raw.second, settings.maximum_phrase_characters);
    if (!pair) {
      continue;
    }
    observed.insert(*pair);
    const bool learned = rules.count(*pair) > 0;
    std::string source = "automatic_review";
    if (learned) {
      source = text_of(member(rule_by_pair[*pair], "source"));
    }
    items.push_back({{"wrong", pair->first},
                     {"correct", pair->second},
                     {"confirmations", member(observation, "confirmations")},
                     {"required_confirmations", settings.minimum_confirmations},
                     {"status", learned ? "learned" : "pending"},
                     {"source", source},
                     {"updated_at", member(observation, "updated_at")},
                     {"last_source", member(observation, "last_source")}});
  }
  for (const auto& pair : normalized_replacements(vocabulary)) {
    if (observed.count(pair) > 0) {
      continue;
    }
    // Without an observation there is no confirmation count, so the rule's use count stands in for
    // it, or 1 when that is missing or 0.
    const Json& rule = rule_by_pair[pair];
    const Json& uses = member(rule, "uses");
    const bool has_uses = uses.is_number() && uses.get<double>() != 0;
    const std::string source = text_of(member(rule, "source"));
    items.push_back({{"wrong", pair.first},
                     {"correct", pair.second},
                     {"confirmations", has_uses ? uses : Json(1)},
                     {"required_confirmations", settings.minimum_confirmations},
                     {"status", "learned"},
                     {"source", source.empty() ? "manual_review" : source},
                     {"updated_at", member(rule, "updated_at")},
                     {"last_source", nullptr}});
  }
  std::map<std::string, std::set<std::string>> corrects;
  for (const auto& item : items) {
    corrects[item["wrong"].get<std::string>()].insert(item["correct"].get<std::string>());
  }
  int conflict_count = 0;
  // Conflicts are counted by wrong text: one wrong text with two correct texts adds 1 here,
  // although both of its items are flagged below.
  for (const auto& [wrong, values] : corrects) {
    conflict_count += values.size() > 1 ? 1 : 0;
  }
  for (auto& item : items) {
    item["conflict"] = corrects[item["wrong"].get<std::string>()].size() > 1;
  }
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    // False sorts before true, so the negated tests put conflicting items first and pending ones
    // next; within a group the update stamps are compared as text, ascending, and a missing stamp
    // comes first.
    auto key = [](const Json& item) {
      return std::make_tuple(!item["conflict"].get<bool>(), item["status"] != "pending",
                             text_of(item["updated_at"]));
    };
    return key(a) < key(b);
  });
  int pending = 0;
  int learned = 0;
  Json list = Json::array();
  for (auto& item : items) {
    (item["status"] == "pending" ? pending : learned) += 1;
    list.push_back(std::move(item));
  }
  return {
      {"enabled", settings.enabled},      {"minimum_confirmations", settings.minimum_confirmations},
      {"pending_count", pending},         {"learned_count", learned},
      {"conflict_count", conflict_count}, {"items", std::move(list)}};
}

// Makes a pair a rule at once, whatever its count or conflicts and even with automatic learning
// off, though the limits of safe_learning_pair still hold. The vocabulary is written first, then
// the observations are brought into line with it.
Json approve_learning_item(std::string_view wrong, std::string_view correct, const Json& config) {
  std::lock_guard guard(module_lock());
  const AutoLearningConfig settings = auto_learning_config(config);
  auto pair = safe_learning_pair(wrong, correct, settings.maximum_phrase_characters);
  if (!pair) {
    throw VocabularyError("这组字幕修改不适合作为全局学习规则");
  }
  const Json rule = learn_locked(*pair, config, "manual_approval");
  Json document = load_observations(config);
  Json& observations = list_member(document, "observations");
  // The approval settles the conflict, so observations offering another correct text for this
  // wrong text are dropped; left in place, they would mark the pair as conflicting at its next
  // sighting.
  remove_items(observations, [&](const Json& item) {
    const Pair other = pair_of(item);
    return other.first == pair->first && !other.second.empty() && other.second != pair->second;
  });
  const Stamp stamp = now_stamp();
  // Looked up after the removal, which rebuilds the list and shifts the indexes. A pair approved
  // without a recorded sighting gets a new entry.
  Json& observation = observations[find_or_add_observation(observations, *pair, stamp)];
  const Json& confirmations = member(observation, "confirmations");
  const std::int64_t count = confirmations.is_number() ? confirmations.get<std::int64_t>() : 0;
  // The count is raised to the threshold but not lowered: with a minimum of 3, a count of 1
  // becomes 3 and a count of 5 stays 5.
  observation["confirmations"] = std::max<std::int64_t>(count, settings.minimum_confirmations);
  observation["promoted"] = true;
  observation["promoted_at"] = stamp.local;
  observation["promoted_at_utc"] = stamp.utc;
  observation["updated_at"] = stamp.local;
  observation["updated_at_utc"] = stamp.utc;
  stamp_document(document, stamp);
  write_document(observation_path(config), document);
  return rule;
}

// Discards a pending observation only; a pair that is already a rule is refused and has to go
// through forget_learning_item. Nothing remembers the dismissal, so a later sighting starts again
// at 1.
Json dismiss_learning_item(std::string_view wrong, std::string_view correct, const Json& config) {
  std::lock_guard guard(module_lock());
  const Pair pair = required_pair(wrong, correct);
  if (rule_pairs(load_vocabulary(config)).count(pair) > 0) {
    throw VocabularyError("这条规则已经正式学习，请使用撤销");
  }
  Json document = load_observations(config);
  const std::size_t removed = remove_items(list_member(document, "observations"),
                                           [&](const Json& item) { return pair_of(item) == pair; });
  if (removed == 0) {
    throw VocabularyError("没有找到这条待确认记录");
  }
  stamp_document(document, now_stamp());
  write_document(observation_path(config), document);
  return {{"wrong", pair.first}, {"correct", pair.second}, {"status", "dismissed"}};
}

// Removes a rule together with its observation. If the observation stayed, its promoted mark would
// keep the pair from being learned automatically again; with both gone, counting starts over.
Json forget_learning_item(std::string_view wrong, std::string_view correct, const Json& config) {
  std::lock_guard guard(module_lock());
  const Pair pair = required_pair(wrong, correct);
  Json vocabulary = load_vocabulary(config);
  const std::size_t removed = remove_items(list_member(vocabulary, "replacements"),
                                           [&](const Json& item) { return pair_of(item) == pair; });
  if (removed == 0) {
    throw VocabularyError("正式词库中没有找到这条规则");
  }
  const Stamp stamp = now_stamp();
  stamp_document(vocabulary, stamp);
  write_document(vocabulary_path(config), vocabulary);
  Json document = load_observations(config);
  // The number removed is ignored here, because a rule taught directly may have no observation.
  remove_items(list_member(document, "observations"),
               [&](const Json& item) { return pair_of(item) == pair; });
  stamp_document(document, stamp);
  write_document(observation_path(config), document);
  return {{"wrong", pair.first}, {"correct", pair.second}, {"status", "forgotten"}};
}

// Lets a caller make several calls one unit, such as loading, editing and replacing the
// vocabulary. The result must be kept in a variable, since the lock is released when it is
// destroyed, and released on the thread that took it.
std::unique_lock<std::recursive_mutex> hold_vocabulary_lock() {
  return std::unique_lock(module_lock());
}

// Writes the given document as it is, without checking or stamping it. If it was derived from an
// earlier load, the lock must have been held since that load, or changes made in between are lost.
void replace_vocabulary(const Json& config, const Json& vocabulary) {
  std::lock_guard guard(module_lock());
  write_document(vocabulary_path(config), vocabulary);
}

// An empty hook turns the upload off, since learn_locked tests it before calling. A call that has
// already copied the old hook may still run it after this returns.
void set_settings_upload_hook(SettingsUploadHook hook) {
  std::lock_guard guard(hook_mutex());
  upload_hook() = std::move(hook);
}

}  // namespace vosketra::vocabulary
