// Consumer-facing texts: error messages and log lines rewritten so they name no supplier or
// engine and carry no credential, web address or local path. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vosketra::consumer_diagnostics {

// The fallback shown when an error has no usable text.
inline constexpr std::string_view kFallbackError = "处理失败，请点击重试；若仍失败请联系支持";

// One log line with supplier names replaced and setting details, bearer credentials and web
// addresses hidden; a subtitle-strategy line keeps only its prefix. Never throws.
std::string sanitize_consumer_log_line(std::string_view line);

// The start of `text` that a rewriting needs when only its first characters are shown: the
// first `max_code_points` characters, less a word that the cut splits (left out whole, so no
// part of a secret shows for want of the rest). The whole text when it is no longer.
std::string rewritable_start(std::string_view text, std::size_t max_code_points);

// One line of a consumer log tail: its first kTailRewrittenCharacters characters
// (rewritable_start) passed through sanitize_consumer_log_line, then cut to
// kTailShownCharacters. A line from outside costs what a short one costs. Never throws.
inline constexpr std::size_t kTailRewrittenCharacters = 1000;
inline constexpr std::size_t kTailShownCharacters = 240;
std::string sanitize_consumer_tail_line(std::string_view line);

// A short actionable Chinese message (at most 240 characters) for any error text: known
// failure kinds get fixed messages, everything else is sanitised like a log line with error
// labels removed, local paths said as the product folder they lie in and the system's English
// file errors in Chinese (file_error_words). Never throws.
std::string sanitize_consumer_error(std::string_view error);

}  // namespace vosketra::consumer_diagnostics
