/*
 * Finds the closing lines of an earlier segment and formats context lines as prompt text.
 * previous_transcript_segments lists the sibling folders with a lower number, tries them from the
 * nearest back, and passes each stored transcript through normalize_context_segments until one
 * yields lines. Folders are tied together only by the number in their names, and nothing is
 * written.
 */
#include "speech/context.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"

namespace vosketra::context {
namespace fs = std::filesystem;

std::int64_t segment_number(const fs::path& folder) {
  return session_layout::segment_number(folder.filename().string());
}

Json normalize_context_segments(const Json& stored, std::int64_t maximum) {
  Json lines = Json::array();
  if (!stored.is_array() || maximum <= 0) {
    return lines;
  }
  for (const Json& entry : stored) {
    if (!entry.is_object()) {
      continue;
    }
    // Text is tested first; an entry without any is dropped whatever its times are.
    const std::string line_text =
        text::collapse_whitespace(entry.contains("text") ? json_text::as_text(entry["text"]) : "");
    if (line_text.empty()) {
      continue;
    }
    const auto start =
        entry.contains("start") ? numbers::to_float(entry["start"]) : std::optional<double>(0.0);
    if (!start) {
      continue;
    }
    // A missing end takes the start, but an end that is present and not numeric drops the whole
    // entry.
    const auto end = entry.contains("end") ? numbers::to_float(entry["end"]) : start;
    if (!end) {
      continue;
    }
    // The end is compared after rounding, so a start of 5 with an end of 4.2 is stored as 5.0 to
    // 5.0.
    const double rounded_start = numbers::round_decimals(*start, 3);
    lines.push_back(Json{{"start", rounded_start},
                         {"end", std::max(numbers::round_decimals(*end, 3), rounded_start)},
                         {"text", line_text}});
  }
  // Trimmed after filtering, so the maximum counts usable lines: 7 of them with a maximum of 5
  // lose the first 2.
  if (lines.size() > static_cast<std::size_t>(maximum)) {
    lines.erase(lines.begin(), lines.end() - maximum);
  }
  return lines;
}

Json previous_transcript_segments(const fs::path& transcript_path, std::int64_t maximum) {
  if (maximum <= 0) {
    return Json::array();
  }
  const fs::path current = transcript_path.parent_path();
  const std::int64_t current_number = segment_number(current);
  // Also covers folders whose name carries no segment number, which give -1.
  if (current_number <= 1) {
    return Json::array();
  }
  std::vector<std::pair<std::int64_t, fs::path>> candidates;
  std::error_code error;
  for (fs::directory_iterator it(current.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::int64_t number = segment_number(it->path());
    if (number > 0 && number < current_number && it->is_directory(error)) {
      candidates.emplace_back(number, it->path());
    }
  }
  // Highest number first; the path settles ties, so the result does not depend on the order of the
  // directory listing.
  std::sort(candidates.begin(), candidates.end(), [](const auto& left, const auto& right) {
    return left.first != right.first ? left.first > right.first : left.second < right.second;
  });
  for (const auto& [number, folder] : candidates) {
    const fs::path transcript = folder / session_layout::kTranscriptFileName;
    if (!fs::is_regular_file(transcript, error)) {
      continue;
    }
    const Json root = utils::read_optional_json_object(transcript);
    Json lines = normalize_context_segments(root.value("segments", Json()), maximum);
    // A transcript without usable lines does not end the search; the next lower number is tried.
    if (lines.empty()) {
      continue;
    }
    const std::size_t count = lines.size();
    for (std::size_t index = 0; index < count; ++index) {
      // Counts down to the line nearest the current segment: three lines get P-3, P-2 and P-1.
      lines[index]["id"] = "P-" + std::to_string(count - index);
      lines[index]["source_segment"] = folder.filename().string();
    }
    return lines;
  }
  return Json::array();
}

std::string context_prompt_text(const Json& lines) {
  std::string prompt;
  if (!lines.is_array()) {
    return prompt;
  }
  for (const Json& line : lines) {
    if (!prompt.empty()) {
      prompt.push_back('\n');
    }
    // A time that is missing or not numeric is printed as 0.000.
    prompt += "[上段 " +
              numbers::fixed_text(numbers::to_float(line.value("start", Json())).value_or(0.0), 3) +
              "-" +
              numbers::fixed_text(numbers::to_float(line.value("end", Json())).value_or(0.0), 3) +
              "] " + (line.contains("text") ? json_text::as_text(line["text"]) : "");
  }
  return prompt;
}

}  // namespace vosketra::context
