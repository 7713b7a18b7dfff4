// Multi-source edit plans: the one validator and normaliser of source ranges, the plan
// fingerprint, and the source subtitles mapped onto the clip's timeline. Stateless;
// thread-safe (reads files only).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::source_ranges {

VOSKETRA_DECLARE_ERROR(SourceRangeError, ::vosketra::Error);

// Roles compared exactly, except that "cta" in any letter case means "CTA".
inline constexpr std::array<std::string_view, 8> ALLOWED_SOURCE_ROLES = {
    "hook", "problem", "benefit", "proof", "demo", "objection", "offer", "CTA"};

inline constexpr std::size_t kMaximumRanges = 12;
inline constexpr double kMinimumRangeSeconds = 0.35;
inline constexpr double kMaximumRangeSeconds = 45.0;
inline constexpr double kMaximumHookEndSeconds = 8.0;

struct NormalizeOptions {
  // Used when an entry has no recording_id.
  std::string default_recording_id;
  // Used when an entry has no product_id; "unknown" when this is empty too.
  std::string default_product_id;
  // Each provenance.source_path must name an existing file.
  bool require_files = true;
  // When set (plans that come from a user), a source_path must resolve inside this folder;
  // that is checked before existence, so the answer says nothing about files elsewhere.
  std::optional<std::filesystem::path> allowed_root;
};

// The normalised plan: a list of range records (recording_id, segment_id, source_start,
// source_end, output_start, output_end, role, score, reason, transcript, product_id,
// speaker, transition, provenance), times to 3 decimals, laid one after another on the
// clip's timeline (a transition overlaps the previous range). Throws SourceRangeError with
// the first problem; nothing is partly accepted.
Json normalize_source_ranges(const Json& plan, const NormalizeOptions& options = {});

// SHA-256 (64 lower-case hex digits) of the ranges' segment_id, source_start, source_end
// and role, in plan order, written with json_text::dump_fingerprint. Transitions, scores
// and texts do not count.
std::string source_range_fingerprint(const Json& ranges);

// The subtitle lines of each range's provenance.transcript_path that overlap it, moved onto
// the clip's timeline ({start, end, text, source_range_index, source_segment_index,
// segment_id, source_start, source_end}), sorted by start then end. A range without lines
// gets one line of its own transcript. Never throws for a missing or broken transcript.
Json remap_source_range_subtitles(const Json& ranges);

}  // namespace vosketra::source_ranges
