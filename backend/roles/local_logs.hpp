// Tails of the backend log for the dashboard: the whole tail and two consumer-safe filtered
// tails, read from the end of the file within a fixed byte budget. Thread-safe; the consumer
// tails keep their last rewriting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/consumer_diagnostics.hpp"

namespace vosketra::local_logs {

inline constexpr std::size_t kDefaultMaxLines = 80;
inline constexpr std::size_t kDefaultMaxBytes = 262144;
inline constexpr std::size_t kMinimumBytes = 4096;
inline constexpr std::size_t kFilteredWindowLines = 600;
inline constexpr std::size_t kDefaultFilteredLines = 60;

// Lines about live detection and recording, and about processing.
extern const std::vector<std::string_view> kMonitorKeywords;
extern const std::vector<std::string_view> kProcessingKeywords;

// The last lines (at most max(1, max_lines)) of the last max(4096, max_bytes) bytes of
// `log_path`, decoded with invalid UTF-8 replaced, split at LF, CR LF and CR. When the window
// does not start at the beginning of the file its first (cut) line is dropped. A missing
// file, a folder or a read error gives an empty list; never throws.
std::vector<std::string> read_log_tail(const std::filesystem::path& log_path,
                                       std::size_t max_lines = kDefaultMaxLines,
                                       std::size_t max_bytes = kDefaultMaxBytes);

// The last matching lines (at most max(1, max_lines)) among the last 600 lines of the
// default window: lines containing any of `keywords`. Never throws.
std::vector<std::string> filtered_log_tail(const std::filesystem::path& log_path,
                                           const std::vector<std::string_view>& keywords,
                                           std::size_t max_lines = kDefaultFilteredLines);

// filtered_log_tail with every line passed through sanitize_consumer_tail_line (its start
// rewritten, then cut to 240 characters), order kept. The result is
// kept per log and keyword set while the file keeps its identity, size and time, and polls
// asking at once wait for the one rewriting it: the log is rewritten once per change.
std::vector<std::string> consumer_log_tail(const std::filesystem::path& log_path,
                                           const std::vector<std::string_view>& keywords,
                                           std::size_t max_lines = kDefaultFilteredLines);

// read_log_tail with the defaults, every line with its secrets hidden and cut as an outside
// text is (support_sanitizer::sanitize_outside_text): the whole tail travels to the page, so no
// key, token or password in a log line may leave the process. Cached as consumer_log_tail is.
std::vector<std::string> secret_free_log_tail(const std::filesystem::path& log_path);

// The consumer error sanitiser, the one every dashboard reader uses.
using consumer_diagnostics::sanitize_consumer_error;

}  // namespace vosketra::local_logs
