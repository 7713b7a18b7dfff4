/*
 * Reshapes transcript cues into short subtitle screens and writes them as SRT. Reflow joins cues
 * that lie close together, cuts the joined text into lines at the best-scoring breaks, stacks
 * lines into screens and shares the group's time among them by visible length. Display text is
 * made separately, by removing filler words and turning punctuation into spaces, and both the SRT
 * writer and the length weighting go through it. Text is cut and matched in code points, so
 * positions and lengths are never byte counts. The word tables below are constant, and the
 * functions keep no other state between calls.
 */
#include "clips/cutter_subtitles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace vosketra::cutter {
namespace {

using Text = std::u32string;
using TextView = std::u32string_view;

// Breaks, lengths and the word lists all count code points, so the work happens in UTF-32.
Text to_code_points(std::string_view utf8) { return text::to_code_points(utf8); }

std::string to_utf8(TextView code_points) { return text::from_code_points(code_points); }

std::vector<Text> to_code_points(const std::vector<std::string>& words) {
  std::vector<Text> result;
  result.reserve(words.size());
  for (const auto& word : words) {
    result.push_back(to_code_points(word));
  }
  return result;
}

// A break right after one of these earns the largest bonus in boundary_score. Quotes and brackets
// are left out, so they do not attract a break.
const Text kBreakPunctuation = U"，。！？；：、,.!?;:…—";
// Marks that count as the edge of a filler word, together with white space. This set also holds
// quotes, brackets and the middle dot, so a quoted filler is still found.
const Text kFillerSeparatorMarks = U"，。！？；：、,.!?;:…—·“”\"‘’（）()[]【】";
// What the `space` mode replaces. It goes beyond the filler set with title marks, angle brackets,
// yen and percent signs, so "50%" is shown as "50".
const Text kDisplayPunctuation = U"，。！？；：、,.!?;:…—·“”\"‘’（）()[]【】《》〈〉<>￥¥%％";

const std::vector<Text> kClauseMarkers = {
    U"你对比一下", U"你一对比", U"我跟你说", U"我告诉你", U"你记住", U"我卖的",
    U"大家看",     U"你们看",   U"只有",     U"哪怕",     U"没买到", U"但是",
    U"不过",       U"所以",     U"因为",     U"如果",     U"而且",   U"然后",
    U"其实",       U"另外",     U"接下来",   U"现在",     U"以前",   U"以后",
    U"今天",       U"大家",     U"姐妹们",   U"你看",     U"这个",   U"那个"};
const std::vector<Text> kPhraseEndings = {U"明白吧", U"知道吧", U"看到了吗", U"听明白了吗",
                                          U"对不对", U"对吧",   U"好吧",     U"可以吧",
                                          U"就行",   U"就好了", U"没问题"};
const std::vector<Text> kAddressees = {U"你", U"我", U"他", U"她", U"大家", U"姐妹"};
// Used only when the caller's list holds no word that is more than white space.
const std::vector<std::string> kDefaultFillers = {"嗯", "嗯嗯", "呃", "呃呃", "额", "额额",
                                                  "哦", "哦哦", "啊", "啊啊", "诶", "唉"};
// A filler at the very start that runs straight into the next word is removed only before one of
// these. 额 is a filler, yet 额头 stays whole because 头 is not listed.
const std::vector<Text> kSentenceStarters = {U"我",   U"你",   U"他",   U"她",   U"这",   U"那",
                                             U"就",   U"然后", U"其实", U"所以", U"因为", U"大家",
                                             U"姐妹", U"今天", U"现在", U"咱们", U"我们"};
const std::vector<std::string> kAlwaysProtectedTerms = {"产品", "消费者"};

bool is_one_of(char32_t character, TextView set) { return set.find(character) != TextView::npos; }

// substr shortens itself near the end of the text, so a word longer than the text compares unequal
// and needs no length check.
bool starts_with_any(TextView text, const std::vector<Text>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const Text& word) { return text.substr(0, word.size()) == word; });
}

// The length check must come first: without it the subtraction would wrap around for a short text
// and substr would throw.
bool ends_with_any(TextView text, const std::vector<Text>& words) {
  return std::any_of(words.begin(), words.end(), [&](const Text& word) {
    return text.size() >= word.size() && text.substr(text.size() - word.size()) == word;
  });
}

Text without_white_space(TextView text) {
  Text result;
  for (char32_t character : text) {
    if (!text::is_space(character)) {
      result.push_back(character);
    }
  }
  return result;
}

// Collects the positions strictly inside each term, so a break just before or after it stays
// allowed. A three-character term found at index 2 forbids 3 and 4, but not 2 or 5. The search
// moves on by one character to catch overlapping matches, and a one-character term forbids
// nothing.
std::set<int> protected_boundaries(TextView text, const std::vector<Text>& terms) {
  std::set<int> positions;
  for (const Text& term : terms) {
    if (term.empty()) {
      continue;
    }
    for (std::size_t at = text.find(term); at != TextView::npos; at = text.find(term, at + 1)) {
      for (std::size_t inside = at + 1; inside < at + term.size(); ++inside) {
        positions.insert(static_cast<int>(inside));
      }
    }
  }
  return positions;
}

// Rates a break before the character at `position`, which must lie within the text or substr
// throws. Each character away from the target costs 1.7, and the bonuses and penalties below add
// up. A break after a comma three characters off target gets 100 - 5.1 = 94.9, well ahead of a
// plain break exactly on target with 0.
double boundary_score(TextView text, int position, int target) {
  const TextView left = text.substr(0, static_cast<std::size_t>(position));
  const TextView right = text.substr(static_cast<std::size_t>(position));
  // The zero character stands for "nothing on this side". A view made from a literal leaves out
  // its terminator, so this value matches none of the sets.
  const char32_t last = left.empty() ? U'\0' : left.back();
  const char32_t next = right.empty() ? U'\0' : right.front();
  double score = -1.7 * std::abs(position - target);
  if (is_one_of(last, kBreakPunctuation)) {
    score += 100;
  }
  // These particles belong to the word before them, so a line should not begin with one. Even
  // after punctuation, such a break keeps only 15 of its 100 points.
  if (is_one_of(next, U"的了着过吗呢吧啊呀嘛么")) {
    score -= 85;
  }
  if (is_one_of(next, U"比得地")) {
    score -= 65;
  }
  // These words lean on what follows them, so ending a line on one would part it from its object
  // or verb.
  if (is_one_of(last, U"能会要把给让用和跟比再就都也只还是在被将")) {
    score -= 70;
  }
  if (is_one_of(last, U"的了吧嘛呢啊呀")) {
    score += 18;
  }
  if (is_one_of(last, U"你我他她这那")) {
    score -= 32;
  }
  // Adds to the particle bonus above: a line ending in 对吧 gets 62 + 18 = 80 before the distance is
  // taken off.
  if (ends_with_any(left, kPhraseEndings)) {
    score += 62;
  }
  if (starts_with_any(right, kClauseMarkers)) {
    score += 42;
  }
  // Stacks with the clause bonus: 你看 on the right earns 42 + 18 = 60, but only from position 8 on,
  // so a pronoun does not pull the break towards a very short line.
  if (position >= 8 && starts_with_any(right, kAddressees)) {
    score += 18;
  }
  return score;
}

// Cuts from left to right, choosing one break at a time on the text that remains. White space is
// removed first, so the parts joined together give the input without its spaces. `minimum` must be
// at least 1, since a break at 0 would take nothing off `rest` and the loop might not advance. A
// part can exceed `maximum` when protected terms leave no break in range.
std::vector<Text> split_text(TextView input, int target, int minimum, int maximum,
                             const std::vector<Text>& terms) {
  Text rest = without_white_space(input);
  std::vector<Text> parts;
  while (!rest.empty()) {
    const int n = static_cast<int>(rest.size());
    if (n <= maximum) {
      parts.push_back(rest);
      break;
    }
    const int lower = std::min(minimum, n - 1);
    int upper = std::min(maximum, n - 1);
    // Pulls the upper limit back so that the tail is not left too short. With 20 characters, a
    // minimum of 6 and a maximum of 16, a break at 16 would leave 4, so the limit becomes 14. When
    // both sides cannot reach the minimum, the lower limit wins.
    if (n - upper < minimum) {
      upper = std::max(lower, n - minimum);
    }
    const std::set<int> forbidden = protected_boundaries(rest, terms);
    std::vector<int> candidates;
    for (int position = lower; position <= upper; ++position) {
      if (forbidden.count(position) == 0) {
        candidates.push_back(position);
      }
    }
    // Protected terms cover the whole allowed range, so any unprotected break is accepted: keeping
    // a term whole matters more than the line length.
    if (candidates.empty()) {
      for (int position = 1; position <= n - 1; ++position) {
        if (forbidden.count(position) == 0) {
          candidates.push_back(position);
        }
      }
    }
    // Protected terms cover every position, so the remainder stays one overlong part.
    if (candidates.empty()) {
      parts.push_back(rest);
      break;
    }
    // Best score; on equal scores the break nearer the target, then the earlier one.
    int best = candidates.front();
    double best_score = boundary_score(rest, best, target);
    for (int position : candidates) {
      const double score = boundary_score(rest, position, target);
      if (score > best_score ||
          (score == best_score && std::abs(position - target) < std::abs(best - target))) {
        best = position;
        best_score = score;
      }
    }
    parts.push_back(rest.substr(0, static_cast<std::size_t>(best)));
    rest.erase(0, static_cast<std::size_t>(best));
  }
  std::erase_if(parts, [](const Text& part) { return part.empty(); });
  return parts;
}

bool is_filler_separator(char32_t character) {
  return text::is_space(character) || is_one_of(character, kFillerSeparatorMarks);
}

// The filler words to look for, longest first so that 嗯嗯 is tried before 嗯.
std::vector<Text> filler_alternatives(const std::vector<std::string>& filler_words) {
  std::vector<Text> fillers;
  for (const auto& word : filler_words) {
    Text trimmed = to_code_points(text::trim(word));
    if (!trimmed.empty()) {
      fillers.push_back(std::move(trimmed));
    }
  }
  if (fillers.empty()) {
    fillers = to_code_points(kDefaultFillers);
  }
  // The stable sort keeps words of equal length in the caller's order.
  std::stable_sort(fillers.begin(), fillers.end(),
                   [](const Text& a, const Text& b) { return a.size() > b.size(); });
  return fillers;
}

// One pass over the text: each filler that stands alone between separators (or the text's
// ends) is dropped; the separator before it stays.
Text drop_isolated_fillers(const Text& text, const std::vector<Text>& fillers) {
  Text result;
  std::size_t at = 0;
  while (at < text.size()) {
    // Looks at the original text and not at `result`, so what was just dropped does not change the
    // test. "嗯，啊，好" becomes "，，好" in a single pass.
    const bool after_separator = at == 0 || is_filler_separator(text[at - 1]);
    const Text* matched = nullptr;
    if (after_separator) {
      for (const Text& filler : fillers) {
        const std::size_t end = at + filler.size();
        if (text.compare(at, filler.size(), filler) == 0 &&
            (end == text.size() || is_filler_separator(text[end]))) {
          matched = &filler;
          break;
        }
      }
    }
    if (matched != nullptr) {
      at += matched->size();
    } else {
      result.push_back(text[at]);
      ++at;
    }
  }
  return result;
}

// Where a run of one or more fillers at `at` ends just before a sentence starter; greedy,
// trying the longer filler first and backing off, as a pattern match would.
std::optional<std::size_t> leading_filler_end(const Text& text, std::size_t at, int count,
                                              const std::vector<Text>& fillers) {
  // Each level moves on by at least one character, because filler_alternatives keeps no empty
  // word; that is what ends the recursion. `count` is the number of fillers already taken.
  for (const Text& filler : fillers) {
    if (text.compare(at, filler.size(), filler) == 0) {
      if (auto end = leading_filler_end(text, at + filler.size(), count + 1, fillers)) {
        return end;
      }
    }
  }
  // Reached only after every longer run has failed. Requiring a filler first keeps a text that
  // simply begins with a starter from being reported as a match.
  if (count > 0 && starts_with_any(TextView(text).substr(at), kSentenceStarters)) {
    return at;
  }
  return std::nullopt;
}

// Counts the visible characters under the default display settings, whatever settings the final
// SRT uses. The floor of 1 gives a screen of pure punctuation some time and keeps the sum used as
// a divisor above zero.
double display_weight(const std::string& text) {
  std::size_t weight = 0;
  for (char32_t character : to_code_points(subtitle_display_text(text))) {
    if (character != U' ') {
      ++weight;
    }
  }
  return static_cast<double>(std::max<std::size_t>(weight, 1));
}

double round3(double value) { return numbers::round_decimals(value, 3); }

}  // namespace

constexpr std::string_view kPunctuationError = "rendering.subtitle_punctuation只能是space或keep";

PunctuationMode parse_subtitle_punctuation(std::string_view mode) {
  if (const auto parsed = clip_settings::punctuation_mode(mode)) {
    return *parsed;
  }
  throw CutterError(std::string(kPunctuationError));
}

// An unset mode is an error and not a silent default, with the same message the parser gives for
// an unknown word.
SubtitleDisplay subtitle_display_settings(const clip_settings::RenderSettings& rendering) {
  if (!rendering.subtitle_punctuation) {
    throw CutterError(std::string(kPunctuationError));
  }
  return SubtitleDisplay{.punctuation = *rendering.subtitle_punctuation,
                         .remove_fillers = rendering.remove_spoken_fillers,
                         .filler_words = rendering.spoken_filler_words};
}

// Works in three steps: group the cues, split each group's text into screens, then time the
// screens. When disabled it returns the cues untouched, with blank ones kept and times not
// rounded.
std::vector<Cue> reflow_subtitles(const std::vector<Cue>& cues,
                                  const clip_settings::ReflowSettings& settings,
                                  const std::vector<std::string>& protected_terms) {
  if (!settings.enabled) {
    return cues;
  }
  std::vector<Cue> groups;
  for (const Cue& cue : cues) {
    const std::string cue_text = text::trim(cue.text);
    // The negated comparison also drops cues whose times are NaN, besides empty and reversed ones.
    if (cue_text.empty() || !(cue.end > cue.start)) {
      continue;
    }
    // An overlapping cue has a negative gap and is merged as well. Cues should come in order of
    // start time, because a group's start is never moved back.
    if (!groups.empty() && cue.start - groups.back().end <= settings.merge_gap_seconds) {
      groups.back().text += cue_text;
      // A cue that lies inside the group must not shorten it, so the later end is kept.
      groups.back().end = std::max(groups.back().end, cue.end);
    } else {
      groups.push_back({cue.start, cue.end, cue_text});
    }
  }

  const std::vector<Text> terms = to_code_points(protected_terms);
  std::vector<Cue> reflowed;
  for (const Cue& group : groups) {
    const std::vector<Text> parts = split_text(to_code_points(group.text), settings.target,
                                               settings.minimum, settings.maximum, terms);
    std::vector<std::string> screens;
    // `lines_per_cue` must be at least 1 for the loop to advance. Five parts at two lines each
    // give three screens, the last with one line.
    for (std::size_t first = 0; first < parts.size();
         first += static_cast<std::size_t>(settings.lines_per_cue)) {
      std::string screen;
      const std::size_t last =
          std::min(parts.size(), first + static_cast<std::size_t>(settings.lines_per_cue));
      for (std::size_t index = first; index < last; ++index) {
        screen += (index == first ? "" : "\n") + to_utf8(parts[index]);
      }
      screens.push_back(std::move(screen));
    }
    std::vector<double> weights;
    double total = 0.0;
    for (const auto& screen : screens) {
      weights.push_back(display_weight(screen));
      total += weights.back();
    }
    const double span = std::max(group.end - group.start, 0.001);
    double placed = 0.0;
    // Times come from the running sum of weights, so a screen starts exactly where the one before
    // ends. A group from 10 to 16 s with weights 8 and 4 gives 10-14 and 14-16. The last screen
    // takes the group's own end, which keeps rounding in the division from shifting it.
    for (std::size_t index = 0; index < screens.size(); ++index) {
      const double start = group.start + span * placed / total;
      placed += weights[index];
      const double end =
          index + 1 == screens.size() ? group.end : group.start + span * placed / total;
      reflowed.push_back({round3(start), round3(end), screens[index]});
    }
  }
  return reflowed;
}

std::vector<std::string> split_subtitle_text(std::string_view text, int target, int minimum,
                                             int maximum,
                                             const std::vector<std::string>& protected_terms) {
  std::vector<std::string> parts;
  // `text::` still names the namespace although a parameter is called `text`, because lookup
  // before `::` ignores variables.
  for (const Text& part : split_text(to_code_points(text::trim(text)), target, minimum, maximum,
                                     to_code_points(protected_terms))) {
    parts.push_back(to_utf8(part));
  }
  return parts;
}

// `position` counts code points of the text as given, spaces included, whereas the splitter scores
// text with its white space removed.
double subtitle_boundary_score(std::string_view text, int position, int target) {
  return boundary_score(to_code_points(text), position, target);
}

std::vector<std::string> subtitle_protected_terms(const Json& config) {
  std::vector<std::string> terms = kAlwaysProtectedTerms;
  // Without a usable product section the two fixed terms are still returned, so callers always get
  // a list that is not empty.
  if (!config.is_object() || !config.contains("products") || !config["products"].is_object()) {
    return terms;
  }
  const Json catalog = config["products"].value("catalog", Json::object());
  if (!catalog.is_object()) {
    return terms;
  }
  for (const auto& [key, entry] : catalog.items()) {
    if (!entry.is_object()) {
      continue;
    }
    if (entry.contains("display_name") && entry["display_name"].is_string()) {
      std::string name = text::trim(entry["display_name"].get<std::string>());
      if (!name.empty()) {
        terms.push_back(std::move(name));
      }
    }
    for (const char* list : {"strong_aliases", "aliases"}) {
      if (!entry.contains(list) || !entry[list].is_array()) {
        continue;
      }
      for (const auto& alias : entry[list]) {
        if (!alias.is_string()) {
          continue;
        }
        std::string trimmed = text::trim(alias.get<std::string>());
        // A single-character alias has no inside to protect, so it is left out. Repeated names do
        // no harm, since protected positions end up in a set.
        if (text::length(trimmed) >= 2) {
          terms.push_back(std::move(trimmed));
        }
      }
    }
  }
  return terms;
}

// Positions refer to the text exactly as passed. They match the splitter's own only if the text
// holds no white space.
std::set<int> subtitle_protected_boundaries(std::string_view text,
                                            const std::vector<std::string>& terms) {
  return protected_boundaries(to_code_points(text), to_code_points(terms));
}

std::string subtitle_display_text(std::string_view value, const SubtitleDisplay& settings) {
  std::string display = text::collapse_whitespace(value);
  // Fillers are removed before the mode is looked at, so `keep` loses them too and differs only in
  // its punctuation.
  if (settings.remove_fillers) {
    display = remove_spoken_fillers(display, settings.filler_words);
  }
  if (settings.punctuation == PunctuationMode::keep) {
    return display;
  }
  Text spaced;
  for (char32_t character : to_code_points(display)) {
    if (is_one_of(character, kDisplayPunctuation)) {
      // A run of marks leaves one space: "好……真的" becomes "好 真的".
      if (spaced.empty() || spaced.back() != U' ') {
        spaced.push_back(U' ');
      }
    } else {
      spaced.push_back(character);
    }
  }
  return text::collapse_whitespace(to_utf8(spaced));
}

std::string remove_spoken_fillers(std::string_view value,
                                  const std::vector<std::string>& filler_words) {
  Text current = to_code_points(text::trim(value));
  const std::vector<Text> fillers = filler_alternatives(filler_words);
  if (current.empty()) {
    return {};
  }
  // Repeats until a pass changes nothing. It must end, because a pass that changes the text also
  // makes it shorter.
  for (Text next = drop_isolated_fillers(current, fillers); next != current;
       next = drop_isolated_fillers(current, fillers)) {
    current = std::move(next);
  }
  // Tried only at the very start, after the isolated fillers are gone: "啊我觉得" becomes "我觉得".
  if (const auto end = leading_filler_end(current, 0, 0, fillers)) {
    current.erase(0, *end);
  }
  return text::collapse_whitespace(to_utf8(current));
}

std::string subtitles_to_srt(const std::vector<Cue>& cues, const SubtitleDisplay& settings) {
  std::string srt;
  for (std::size_t index = 0; index < cues.size(); ++index) {
    const std::string display = subtitle_display_text(cues[index].text, settings);
    if (display.empty()) {
      continue;
    }
    if (!srt.empty()) {
      srt += '\n';
    }
    // The number is the cue's place in `cues`, so leaving out the second of three gives 1 and 3.
    // Each entry ends its own last line, and the newline added before the next one forms the blank
    // line between them.
    srt += fmt::format("{}\n{} --> {}\n{}\n", index + 1, srt_timestamp(cues[index].start),
                       srt_timestamp(cues[index].end), display);
  }
  return srt;
}

std::string srt_timestamp(double seconds) {
  // Whole milliseconds, an exact half to the even one, as the transcript's own SRT writes.
  // Non-finite times count as 0; the cap (9999:59:59,999, far beyond any recording) keeps
  // the integer conversion defined.
  double milliseconds = numbers::round_half_even(std::max(seconds, 0.0) * 1000.0);
  milliseconds = std::isfinite(milliseconds) ? std::min(milliseconds, 35'999'999'999.0) : 0.0;
  const auto total = static_cast<long long>(milliseconds);
  // 3661.5 s is 3,661,500 ms and gives 01:01:01,500. Hours are not wrapped and grow past two
  // digits when needed.
  return fmt::format("{:02}:{:02}:{:02},{:03}", total / 3600000, total / 60000 % 60,
                     total / 1000 % 60, total % 1000);
}

}  // namespace vosketra::cutter
