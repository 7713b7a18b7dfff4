/*
 * Formats timed transcript lines as subtitle and plain text, and collects context lines from an
 * earlier segment's folder. Both text builders share srt_timestamp and accept lines with missing
 * members. The context search turns folder names into numbers, tries the highest earlier number
 * first and lets usable_lines filter each stored transcript until one yields lines. Bad stored
 * data is skipped, not reported, so the caller just gets fewer lines or none.
 */
#include "core/corrector_peers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <regex>
#include <vector>

#include "core/numbers.hpp"
#include "core/text.hpp"

namespace vosketra::transcriber {

std::string srt_timestamp(double seconds) {
  // The default floating-point rounding mode sends exact halves to the even neighbour.
  const double rounded = std::nearbyint(seconds * 1000.0);
  // Negative values and NaN fail the comparison and become 0. 3661.5 s gives 3661500, written as
  // 01:01:01,500; 0.0625 s is 62.5 ms and rounds to 62.
  const auto total = rounded > 0 ? static_cast<std::int64_t>(rounded) : std::int64_t{0};
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", total / 3600000, total / 60000 % 60,
                     total / 1000 % 60, total % 1000);
}

namespace {

double seconds_of(const Json& line, const char* key) {
  // The contains test has to come first, because operator[] on a const Json must not be given an
  // absent key.
  return line.contains(key) && line[key].is_number() ? line[key].get<double>() : 0.0;
}

std::string text_of(const Json& line) {
  return line.contains("text") && line["text"].is_string() ? line["text"].get<std::string>()
                                                           : std::string();
}

}  // namespace

std::string build_srt(const Json& lines) {
  std::vector<std::string> blocks;
  for (const auto& line : lines) {
    // The size is read before the push, so the first block is number 1; a line without text still
    // takes a number.
    blocks.push_back(fmt::format("{}\n{} --> {}\n{}", blocks.size() + 1,
                                 srt_timestamp(seconds_of(line, "start")),
                                 srt_timestamp(seconds_of(line, "end")), text_of(line)));
  }
  return blocks.empty() ? std::string() : fmt::format("{}\n", fmt::join(blocks, "\n\n"));
}

std::string build_readable_text(const Json& lines) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    rows.push_back(fmt::format("[{} --> {}] {}", srt_timestamp(seconds_of(line, "start")),
                               srt_timestamp(seconds_of(line, "end")), text_of(line)));
  }
  return rows.empty() ? std::string() : fmt::format("{}\n", fmt::join(rows, "\n"));
}

}  // namespace vosketra::transcriber

namespace vosketra::context {
namespace {

std::int64_t segment_number(const std::filesystem::path& folder) {
  static const std::regex pattern("segment_([0-9]+)");
  std::smatch match;
  const std::string name = folder.filename().string();
  if (!std::regex_match(name, match, pattern)) {
    return -1;
  }
  try {
    // Digits beyond the range of long long make stoll throw, and the folder then counts as no
    // segment.
    return std::stoll(match[1].str());
  } catch (const std::exception&) {
    return -1;
  }
}

Json usable_lines(const Json& stored, std::int64_t maximum) {
  Json lines = Json::array();
  if (!stored.is_array()) {
    return lines;
  }
  for (const auto& item : stored) {
    if (!item.is_object()) {
      continue;
    }
    const std::string line_text = text::collapse_whitespace(
        item.contains("text") && item["text"].is_string() ? item["text"].get<std::string>() : "");
    // A missing start counts as 0 and a missing end as the start, whereas a present value that is
    // not a number drops the line.
    const Json start_value = item.contains("start") ? item["start"] : Json(0);
    const Json end_value = item.contains("end") ? item["end"] : start_value;
    if (line_text.empty() || !start_value.is_number() || start_value.is_boolean() ||
        !end_value.is_number() || end_value.is_boolean()) {
      continue;
    }
    const double start = numbers::round_decimals(start_value.get<double>(), 3);
    // An end before its start is raised to it: 5.2 to 4.9 becomes 5.2 to 5.2.
    const double end = std::max(start, numbers::round_decimals(end_value.get<double>(), 3));
    lines.push_back({{"start", start}, {"end", end}, {"text", line_text}});
  }
  if (static_cast<std::int64_t>(lines.size()) > maximum) {
    // Drops from the front: of 5 lines with a maximum of 3, the first 2 go. The caller has already
    // ruled out a maximum of 0 or less.
    lines.erase(lines.begin(), lines.end() - maximum);
  }
  return lines;
}

}  // namespace

Json previous_transcript_segments(const std::filesystem::path& transcript_path,
                                  std::int64_t maximum) {
  if (maximum <= 0) {
    return Json::array();
  }
  try {
    const auto folder = transcript_path.parent_path();
    const std::int64_t current = segment_number(folder);
    // Covers -1, for a folder not named as a segment, and segments 0 and 1, which can have no
    // earlier candidate.
    if (current <= 1) {
      return Json::array();
    }
    std::vector<std::pair<std::int64_t, std::filesystem::path>> candidates;
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path())) {
      const std::int64_t number = segment_number(entry.path());
      if (entry.is_directory() && number > 0 && number < current) {
        candidates.emplace_back(number, entry.path());
      }
    }
    // Sorting the reversed range puts the highest number first. Numbers are compared, not names,
    // so segment_10 comes before segment_9.
    std::sort(candidates.rbegin(), candidates.rend());
    for (const auto& [number, candidate] : candidates) {
      Json document;
      try {
        document = json_text::read_file(candidate / "transcript.json");
      } catch (const std::exception&) {
        continue;
      }
      if (!document.is_object()) {
        continue;
      }
      Json lines =
          usable_lines(document.contains("segments") ? document["segments"] : Json(), maximum);
      if (lines.empty()) {
        continue;
      }
      const std::size_t count = lines.size();
      for (std::size_t i = 0; i < count; ++i) {
        // Counts back from the end: three lines become P-3, P-2 and P-1, so P-1 is the last line
        // of that segment.
        lines[i]["id"] = "P-" + std::to_string(count - i);
        lines[i]["source_segment"] = candidate.filename().string();
      }
      return lines;
    }
  } catch (const std::exception&) {
  }
  return Json::array();
}

}  // namespace vosketra::context
