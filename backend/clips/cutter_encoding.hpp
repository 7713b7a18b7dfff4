// H.264 encoder choice and encoding for every encode of the clip pipeline (the cutter's cut
// and the renderer's final render): which encoder a job uses, the one fallback from a
// failing hardware encoder to libx264 with its recorded event, and the cutter's own cut.
// Thread-safe: the only shared state is the hardware profile's per-process failure marks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.hpp"
#include "capture/media_probe.hpp"
#include "clips/clip_settings.hpp"
#include "clips/cutter_media.hpp"
#include "config/platform_profile.hpp"

namespace vosketra::cutter {

inline constexpr std::string_view kAutoEncoder = "auto";

// Sorted names of the video encoders FFmpeg offers (the hardware profile's per-process
// list); empty when FFmpeg cannot be run.
std::vector<std::string> available_encoders();

// Whose hardware the automatic choice looks at. Unset members mean this machine: its system
// name and its graphics adapters.
struct EncoderHost {
  std::optional<std::string> system;
  std::optional<platform_profile::NameSet> vendors;
};

// Whether the automatic choice trusts a hardware encoder only after a short test encode.
enum class HardwareProbe { probe, skip };

// Whether a failing hardware encoder may give way to libx264 within one job.
enum class Fallback { allowed, forbidden };

// The wording and error type of one chooser; the cutter and the renderer differ only here.
struct EncoderChoiceTexts {
  std::string_view unsupported_prefix;  // followed by the requested name
  std::string_view no_h264_encoder;
  media_probe::RaiseError raise;
};

// A named encoder when FFmpeg offers it (no hardware check); for "auto" the first verified
// hardware encoder, else libx264. Fails through `texts.raise` when the named encoder is not
// offered or, for "auto", when FFmpeg offers no H.264 encoder. Blocks while probing.
std::string choose_h264_encoder(std::string_view requested, HardwareProbe probe,
                                const EncoderChoiceTexts& texts, const EncoderHost& host = {});

// choose_h264_encoder with the cutter's texts ("FFmpeg不支持指定编码器：…",
// "FFmpeg中没有可用的H.264编码器") and CutterError.
std::string choose_video_encoder(std::string_view requested = kAutoEncoder,
                                 HardwareProbe probe = HardwareProbe::probe,
                                 const EncoderHost& host = {});

// The encoder of one job, resolved from the caller's encoder name ("auto" from every caller
// but the developer command lines) and `rendering.encoder_preference(_auto)`.
struct EncoderRequest {
  std::string chosen;      // the record's `requested_encoder`
  bool automatic = false;  // only an automatic job may fall back to libx264

  Fallback fallback() const { return automatic ? Fallback::allowed : Fallback::forbidden; }
};
// `choose` is the caller's chooser (the cutter's or the renderer's); its failures pass through.
EncoderRequest resolve_encoder_request(
    std::string_view encoder_name, const clip_settings::RenderSettings& rendering,
    const std::function<std::string(std::string_view requested)>& choose);

// The encoders to try in order: a hardware encoder already marked failed in this process is
// replaced by libx264 when fallback is allowed; otherwise the chosen encoder, then libx264
// when fallback is allowed. `offered` defaults to FFmpeg's list.
std::vector<std::string> encoder_attempts(
    std::string_view chosen, const std::optional<platform_profile::NameSet>& offered = std::nullopt,
    Fallback fallback = Fallback::allowed);

// timeout, device_unavailable, unsupported or process_failed for a job's error text. The
// order differs from the hardware probe's on purpose: an error naming nvenc, qsv or amf is a
// device problem here even when it also says "unsupported".
std::string encoder_failure_category(std::string_view error);

// First 24 hex digits of the SHA-256 of "input|from|to|time"; it names the event without
// showing the path.
std::string fallback_event_id(std::string_view input_path, std::string_view from_encoder,
                              std::string_view to_encoder, std::string_view time);

// One fallback from a hardware encoder to libx264 during a job.
struct EncoderFallback {
  std::string from;
  std::string to;
  std::string reason;  // the failure category
  std::string at_utc;  // ISO-8601 to the second
  std::string event_id;
};

// Adds the five `encoder_fallback_*` fields to a record: all null without a fallback.
void set_fallback_fields(Json& record, const std::optional<EncoderFallback>& fallback);

// What one run of the attempt loop needs: the output file it may delete before each attempt,
// the command for an encoder, and the runner's description and time limit.
struct EncodeJob {
  std::filesystem::path input_path;  // names the fallback event
  std::filesystem::path temporary_output;
  std::function<std::vector<std::string>(const std::string& encoder)> build_command;
  std::string description;
  std::chrono::milliseconds timeout{0};
  media_probe::RaiseError raise;  // the caller's error type for runner failures
  logging::Logger logger;
  // When set, counts every FFmpeg run started and adds its run time, failed runs included.
  struct Timing {
    int attempts = 0;
    std::chrono::steady_clock::duration encode_time{};
  }* timing = nullptr;
};

struct EncodeResult {
  std::string encoder;  // the encoder that succeeded
  std::optional<EncoderFallback> fallback;
};

// Runs the job with each encoder of `attempts` until one succeeds. A hardware encoder that
// fails while fallback is allowed and libx264 follows is marked failed for the rest of the
// process (with its category), logged, and the next encoder is tried; any other failure is
// raised through `job.raise` as the runner reported it. Blocks while FFmpeg runs.
EncodeResult run_encoder_attempts(const std::vector<std::string>& attempts, Fallback fallback,
                                  const EncodeJob& job);

// Moves an output that passed its check from `temporary` onto `target` (replacing an older
// one), unhides it where the system hides files written through a temporary name, and points
// `info`, the check's probe of it, at `target`. The probe cache follows the file, so the next
// probe of `target` starts no ffprobe. Throws what the rename throws.
void move_checked_output(const std::filesystem::path& temporary,
                         const std::filesystem::path& target, MediaInfo& info);

// A move made through held folders instead of by name: `move` moves the file, and `reached`
// is a path that reaches it afterwards whatever has been swapped around its folder.
struct HeldMove {
  std::function<void()> move;
  std::filesystem::path reached;
};

// The same with the move `held` makes; `info` still names `target`.
void move_checked_output(const std::filesystem::path& temporary,
                         const std::filesystem::path& target, MediaInfo& info,
                         const HeldMove& held);

// The cut's picture: scaled to fit `width` x `height` with its aspect kept, padded black and
// centred, square pixels, yuv420p.
std::string video_filter(int width, int height);

// The FFmpeg arguments of the cut of `clip` ({start, duration, tail_padding_seconds}) from
// `source` into `output` with `encoder`, at the output frame and rate, the audio faded out over
// at most the clip's padded tail.
std::vector<std::string> build_ffmpeg_command(const std::filesystem::path& source,
                                              const std::filesystem::path& output, const Json& clip,
                                              const clip_settings::ClipSettings& settings,
                                              std::string_view encoder, bool has_audio);

// The runner's time limit of a cut of `duration` seconds: 8 s per second, at least 180 s.
std::chrono::seconds cut_timeout(double duration);

// Probes the cut and checks it is H.264 at the output size and within 1 s of `expected`
// seconds; throws CutterError otherwise.
MediaInfo validate_output(const std::filesystem::path& cut_path, double expected_duration,
                          const clip_settings::OutputSettings& output);

}  // namespace vosketra::cutter
