// The shared pieces every stage needs around FFmpeg, ffprobe and system tools: one runner
// that captures a program's output, the checked decoding of ffprobe JSON, the per-process
// cache of parsed probe results, and the masked one-line texts of child output and stage
// failures. Every function is safe from any thread; the cache is shared under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::media_probe {

// Entries the probe cache keeps before evicting the least recently used one.
inline constexpr std::size_t kFfprobeCacheCapacity = 512;

// What a finished program run produced.
struct CapturedCommand {
  // The argument list actually started, its first argument resolved on PATH when found.
  std::vector<std::string> args;
  // The exit code; minus the signal number when a signal ended the program.
  int returncode = 0;
  // Both streams decoded as UTF-8 (byte-order mark dropped, bad bytes replaced).
  std::string standard_output;
  std::string standard_error;
};

// Throws the caller's error type with `message`. Must not return.
using RaiseError = void (*)(const std::string& message);

template <class ErrorType>
[[noreturn]] void raise_as(const std::string& message) {
  throw ErrorType(message);
}

// Asked while a program runs; true once the caller wants it ended.
using StopQuestion = std::function<bool()>;

// Runs `arguments` hidden, standard input closed, both outputs captured, for at most
// `timeout` when given (then the program is killed). Blocks until the program ends.
// Every failure (empty list, missing program, time-out, start error, non-zero exit code)
// goes through `raise` with a message that begins with `description`. Once `stop_requested`
// says yes the program is ended and the run fails with "{description}已停止".
CapturedCommand run_captured_command(
    const std::vector<std::string>& arguments, std::string_view description, RaiseError raise,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    const StopQuestion& stop_requested = nullptr);

// The same, except that a non-zero exit code is returned in the result instead of raised,
// for callers that word that failure themselves.
CapturedCommand run_program(const std::vector<std::string>& arguments, std::string_view description,
                            RaiseError raise,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                            const StopQuestion& stop_requested = nullptr);

// The same, raising ErrorType: run_captured_command<PostProcessError>(args, "音频提取").
template <class ErrorType>
CapturedCommand run_captured_command(
    const std::vector<std::string>& arguments, std::string_view description,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    const StopQuestion& stop_requested = nullptr) {
  return run_captured_command(arguments, description, &raise_as<ErrorType>, timeout,
                              stop_requested);
}

// The JSON object ffprobe printed. An empty output, invalid JSON or a root that is not an
// object goes through `raise` with a message that begins with `stage`.
Json decode_ffprobe_json(const CapturedCommand& result, RaiseError raise,
                         std::string_view stage = "媒体检测");

template <class ErrorType>
Json decode_ffprobe_json(const CapturedCommand& result, std::string_view stage = "媒体检测") {
  return decode_ffprobe_json(result, &raise_as<ErrorType>, stage);
}

// How long ffprobe may take to describe a file, and to read every packet of a file whose
// container states no duration.
inline constexpr std::chrono::seconds kProbeTimeout{30};
inline constexpr std::chrono::minutes kPacketScanTimeout{10};

// The `ffprobe -show_format -show_streams` payload of a media file ("媒体检测"), from the
// cache while the file is unchanged. When neither the container nor a stream states a duration
// (the writer of a recording was killed before it wrote one), `format.duration` is set to the
// end of the file's last packet, read from the packets themselves; it stays absent when the file
// holds no packet. Output that does not decode is asked for once more. Raises through `raise`
// when ffprobe gives no answer (missing, ended, timed out, failing for its own reasons), and
// through `raise_unreadable` (`raise` when null) when it opened the file and found nothing it
// can read there: that is a verdict on the file, not a failure of the tool. Blocks while
// ffprobe runs; `stop_requested` ends it.
Json probe_media_payload(const std::filesystem::path& path, RaiseError raise,
                         const StopQuestion& stop_requested = nullptr,
                         RaiseError raise_unreadable = nullptr);

template <class ErrorType>
Json probe_media_payload(const std::filesystem::path& path,
                         const StopQuestion& stop_requested = nullptr) {
  return probe_media_payload(path, &raise_as<ErrorType>, stop_requested);
}

// The duration a probe payload states: the container's, else its longest stream's; 0 when
// none does.
double payload_duration_seconds(const Json& payload);

// A copy of the object cached for the file in its current size and modification time, or
// nullopt (also when the file cannot be examined). A hit becomes the most recently used.
std::optional<Json> cached_ffprobe_payload(const std::filesystem::path& path);

// Stores a copy of `payload` for the file as it is now, replacing any entry of the same
// path and evicting the least recently used entries beyond the capacity. A file that
// cannot be examined is not stored. Never throws for the file's sake.
void cache_ffprobe_payload(const std::filesystem::path& path, const Json& payload);

// Renames `from` onto `to` (replacing it, as std::filesystem::rename does) and carries the
// probe result cached for `from` over to `to`: the same bytes under a new name, so the next
// probe of `to` in this process starts no ffprobe. Throws what the rename throws; the cache
// never fails the move.
void rename_keeping_probe(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for a move that `move` makes (through held folders, say), `from` and `to` being
// paths that reach the file before and after it. Throws what `move` throws.
void move_keeping_probe(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::function<void()>& move);

// One line of child-program or error text that is safe for logs, task rows and status
// files: white space collapsed, URL queries, bearer tokens, secret settings, mobile numbers
// and e-mail addresses hidden, cut to `maximum_length` characters ("…" last). Empty or
// absent text gives "无". Never throws.
std::string sanitize_process_detail(std::string_view text, std::size_t maximum_length = 600);
std::string sanitize_process_detail(std::nullopt_t, std::size_t maximum_length = 600);
std::string sanitize_process_detail(const std::exception& error, std::size_t maximum_length = 600);

// "<stage>失败（<error type name>）：<sanitised message>".
std::string format_stage_error(std::string_view stage, const std::exception& error);

}  // namespace vosketra::media_probe
