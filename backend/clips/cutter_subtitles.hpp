// The cutter's display subtitles: recogniser pieces merged and cut again into short screens
// at natural breaks of spoken Chinese (never inside a product name), fillers and punctuation
// taken out of the display text, and the SubRip file. Stateless; safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "clips/clip_settings.hpp"
#include "clips/cutter_error.hpp"

namespace vosketra::cutter {

// One subtitle screen; times in seconds from the clip start, 3 decimals. After reflow the
// text holds one or two lines joined by "\n".
struct Cue {
  double start = 0.0;
  double end = 0.0;
  std::string text;

  friend bool operator==(const Cue&, const Cue&) = default;
};

using clip_settings::PunctuationMode;
using clip_settings::SubtitleDisplay;

// "space" or "keep"; anything else throws CutterError
// "rendering.subtitle_punctuation只能是space或keep".
PunctuationMode parse_subtitle_punctuation(std::string_view mode);

// The display settings of the rendering settings: the punctuation mode, whether spoken fillers
// go, and which. Throws CutterError "rendering.subtitle_punctuation只能是space或keep" when the
// configured mode is neither.
SubtitleDisplay subtitle_display_settings(const clip_settings::RenderSettings& rendering);

// Merges close cues, cuts their text into screens of `reflow`, never inside one of
// `protected_terms` (subtitle_protected_terms), and times the screens by their display
// weight. With reflow disabled the cues come back unchanged.
std::vector<Cue> reflow_subtitles(const std::vector<Cue>& cues,
                                  const clip_settings::ReflowSettings& reflow,
                                  const std::vector<std::string>& protected_terms);

// Cuts `text` (white space removed) into parts of about `target` code points, at least
// `minimum` where possible and at most `maximum`, never breaking inside a protected term.
std::vector<std::string> split_subtitle_text(std::string_view text, int target, int minimum,
                                             int maximum,
                                             const std::vector<std::string>& protected_terms);

// How natural a break is after code point `position` of `text` (1 ≤ position ≤ length − 1),
// for a wished part length `target`; higher is better.
double subtitle_boundary_score(std::string_view text, int position, int target);

// 产品 and 消费者, plus the display names and the aliases of two or more code points of
// every object entry of `products.catalog`.
std::vector<std::string> subtitle_protected_terms(const Json& config);

// The break positions of `text` that fall strictly inside an occurrence of a term.
std::set<int> subtitle_protected_boundaries(std::string_view text,
                                            const std::vector<std::string>& terms);

// The text a viewer sees: white space collapsed (line breaks become one space), isolated
// spoken fillers removed when asked, and in space mode punctuation shown as spaces.
std::string subtitle_display_text(std::string_view value, const SubtitleDisplay& display = {});

// `value` without isolated fillers and without fillers that lead into a sentence starter;
// fillers joined to other words stay. An empty word list means the default fillers.
std::string remove_spoken_fillers(std::string_view value,
                                  const std::vector<std::string>& filler_words = {});

// The SubRip text: cues numbered by their place in the list, cues with an empty display
// text left out (their numbers are not reused), a final line end.
std::string subtitles_to_srt(const std::vector<Cue>& cues, const SubtitleDisplay& display = {});

// "HH:MM:SS,mmm"; negative seconds give 00:00:00,000, hours widen past 99.
std::string srt_timestamp(double seconds);

}  // namespace vosketra::cutter
