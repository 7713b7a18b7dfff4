// The support bundle: one ZIP that describes an installation for support (summary,
// sanitised configuration, runtime state files, readiness report, quality baseline, log
// tails) without any video, audio, subtitle, credential or model key. Thread-safe: every
// call works on its own files; two bundles in the same second replace one file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::support_bundle {

// The ZIP could not be written; nothing is left under the bundle's name.
VOSKETRA_DECLARE_ERROR(SupportBundleError, ::vosketra::Error);

inline constexpr std::string_view kBundleFolderName = "诊断报告";
inline constexpr std::string_view kPrivacyNotice =
    "本诊断包不包含视频、音频、字幕、账号密码或模型密钥";
inline constexpr std::size_t kMaxLogLines = 2000;
// A runtime file is a record: larger ones are left out unread.
inline constexpr std::size_t kMaxRuntimeFileBytes = platform::kRecordReadLimit;

// Builds the bundle and returns the ZIP's path (Vosketra-诊断包-<YYYYmmdd-HHMMSS>.zip).
// `config` empty: the active workspace configuration is loaded. `destination_directory`
// none: 诊断报告 in the outputs folder; created with its parents. `diagnostic_context` is the
// `trigger` object ({} when none). The ZIP is written under a temporary name and renamed
// into place, so a failure leaves no partial bundle. Blocks (runs FFmpeg and FFprobe once,
// reads the task database and the accepted clips; runs no program found in the data root).
// Throws on any failure but an unreadable task database, runtime file or log.
std::filesystem::path create_support_bundle(
    const Json& config = Json::object(),
    const std::optional<std::filesystem::path>& destination_directory = std::nullopt,
    const Json& diagnostic_context = Json::object());

// The last `max_lines` lines of the file (invalid UTF-8 replaced), each sanitised, joined
// with "\n", read from at most its last 8 MiB; "" when it is no regular file (a pipe or device
// is never waited on) or cannot be read.
std::string recent_log(const std::filesystem::path& path, std::size_t max_lines = kMaxLogLines);

// {file name: sanitised content} for every *.json directly in `folder`, by name; files over
// 2 MiB, unreadable (no regular file: never waited on), not UTF-8 or not JSON are left out; {}
// for a missing folder.
Json runtime_json_files(const std::filesystem::path& folder);

}  // namespace vosketra::support_bundle
