// The backend's log lines and the shared rotating log file. Several processes append to
// one file; rotation happens under a lock file so no lines or backups are lost.
// Loggers are thread-safe (spdlog _mt sinks).
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vosketra::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// "%Y-%m-%d %H:%M:%S | LEVEL | message", levels DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Level from a product level name ("DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL",
// "FATAL"), compared upper-cased; anything else gives info.
spdlog::level::level_enum level_from_name(const std::string& name);

// A sink appending to `file`. Before each record it takes `file` + ".lock"; when the record
// would take the file past `max_bytes` it renames file -> file.1, file.1 -> file.2, ... up to
// `backup_count` (dropping the oldest); a process whose file was rotated by another reopens.
spdlog::sink_ptr make_shared_rotating_sink(const std::filesystem::path& file,
                                           std::uint64_t max_bytes, int backup_count);

// The longest outside text (addresses, page text) that one log line carries, in code points.
inline constexpr std::size_t kMaxLoggedTextLength = 500;

// Outside text made fit for a log line: invalid UTF-8 replaced and, past
// kMaxLoggedTextLength code points, cut and ended with "…", so a hostile page cannot write
// megabyte lines that flush the rotated logs.
std::string loggable_text(std::string_view text);

// Logs `line` at info level; a null logger (callers that log nothing) drops it.
void log_info(const Logger& logger, const std::string& line);

// The logger registered under `name`, or a new one without sinks (records are dropped until
// setup_logger of utils configures it).
Logger get_logger(const std::string& name);

}  // namespace vosketra::logging
