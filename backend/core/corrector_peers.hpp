// Stand-ins for two neighbours the correction needs before they land in this branch: the
// transcript text builders of the transcriber and the previous-segment context. Same names
// and signatures as theirs, so this pair is deleted (and the includes switched) when they
// arrive. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json_text.hpp"

namespace vosketra::transcriber {

// "HH:MM:SS,mmm": milliseconds rounded half to even, negative times as 0, hours widen.
std::string srt_timestamp(double seconds);
// The SubRip text of the lines: blocks numbered from 1, one final line feed when any.
std::string build_srt(const Json& lines);
// "[start --> end] text" per line, joined by line feeds, one final line feed when any.
std::string build_readable_text(const Json& lines);

}  // namespace vosketra::transcriber

namespace vosketra::context {

// The last `maximum` usable lines of the nearest earlier segment beside the one holding
// `transcript_path`, oldest first, each {start, end, text, id "P-n", source_segment}.
// Never throws; empty when there is none.
Json previous_transcript_segments(const std::filesystem::path& transcript_path,
                                  std::int64_t maximum);

}  // namespace vosketra::context
