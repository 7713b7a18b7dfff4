// Read-only context for a segment's transcript: the last subtitle lines of the nearest
// earlier segment of the same session. Stateless; thread-safe (reads files only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_text.hpp"

namespace vosketra::context {

// The number of a folder named "segment_" and digits (segment_0002 -> 2), else -1.
std::int64_t segment_number(const std::filesystem::path& folder);

// Up to the last `maximum` usable lines of `stored` (a transcript's "segments" value):
// objects with a numeric start (missing counts 0) and end (missing counts as the start,
// never below it), times to 3 decimals, text whitespace-collapsed and not empty, as
// {start, end, text} in the stored order. Anything else gives fewer lines, never an error.
Json normalize_context_segments(const Json& stored, std::int64_t maximum);

// The last `maximum` lines of the nearest earlier segment beside the one holding
// `transcript_path` that has usable lines, oldest first, each {start, end, text, id
// ("P-" and its distance from the end), source_segment (that folder's name)}. Empty for
// the first segment, a maximum of 0 or less, or when no earlier transcript is usable.
// Never throws.
Json previous_transcript_segments(const std::filesystem::path& transcript_path,
                                  std::int64_t maximum);

// One line per context line, "[上段 12.000-15.500] text", joined by line feeds.
std::string context_prompt_text(const Json& lines);

}  // namespace vosketra::context
