/*
 * Picks an H.264 encoder, runs an encode through FFmpeg with a possible retry in software, and
 * checks the file that results. A requested name is resolved to a chosen encoder, the choice is
 * expanded into an ordered attempt list, and that list is run with a command built afresh for each
 * attempt. Runs are linked by the failure mark kept in platform_profile: a failed hardware attempt
 * sets it before the software retry, and building a later list reads it to leave that encoder out.
 * When software rescues an encode, the details travel in the result and can be stored in the clip
 * record.
 */
#include "clips/cutter_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/digest.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

namespace vosketra::cutter {
namespace fs = std::filesystem;
namespace pp = platform_profile;
namespace {

constexpr std::size_t kEventIdLength = 24;
constexpr double kDurationTolerance = 1.0;

// Offered sets, constants and failure marks are compared by exact string, so names are trimmed and
// lower-cased first; " Auto " and "auto" then mean the same.
std::string normalize_encoder(std::string_view name) {
  return text::to_lower_ascii(text::trim(name));
}

bool is_hardware_encoder(std::string_view encoder) {
  return std::find(std::begin(pp::HARDWARE_ENCODERS), std::end(pp::HARDWARE_ENCODERS), encoder) !=
         std::end(pp::HARDWARE_ENCODERS);
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
  });
}

// Software encoding holds a constant quality (CRF) and lets the bitrate float, while hardware
// encoders get a target bitrate with a ceiling and buffer. The preset differs by encoder family
// because each takes its own option; the last branch serves every hardware encoder that is neither
// kNvenc nor kQsv.
std::vector<std::string> quality_arguments(std::string_view encoder) {
  if (!is_hardware_encoder(encoder)) {
    return {"-preset", "medium", "-crf", "18", "-profile:v", "high"};
  }
  std::vector<std::string> arguments = {"-b:v",     "8000k",  "-maxrate",   "10000k",
                                        "-bufsize", "16000k", "-profile:v", "high"};
  if (encoder == pp::kNvenc) {
    arguments.insert(arguments.end(), {"-preset", "p5"});
  } else if (encoder == pp::kQsv) {
    arguments.insert(arguments.end(), {"-preset", "medium"});
  } else {
    arguments.insert(arguments.end(), {"-quality", "quality"});
  }
  return arguments;
}

void log_fallback(const logging::Logger& logger, std::string_view encoder,
                  std::string_view category) {
  if (logger) {
    logger->warn("硬件编码器{}失败（类别={}），本次任务改用libx264；后续任务将跳过该编码器",
                 encoder, category);
  }
}

}  // namespace

std::vector<std::string> available_encoders() {
  const pp::NameSet offered = pp::available_ffmpeg_encoders();
  return {offered.begin(), offered.end()};
}

// An explicit name is only checked against what FFmpeg offers; it is returned without hardware
// verification, so it can still fail when the encode runs. For "auto" the first verified hardware
// encoder wins, then the software encoder, and with neither the call raises.
std::string choose_h264_encoder(std::string_view requested, HardwareProbe probe,
                                const EncoderChoiceTexts& texts, const EncoderHost& host) {
  const pp::NameSet offered = pp::available_ffmpeg_encoders();
  const std::string name = normalize_encoder(requested);
  if (name != kAutoEncoder) {
    if (offered.count(name) == 0) {
      // The callback lets a caller raise its own error type. The throw after it guarantees that an
      // unsupported name is never returned, even if the callback comes back.
      texts.raise(std::string(texts.unsupported_prefix) + name);
      throw CutterError(std::string(texts.unsupported_prefix) + name);
    }
    return name;
  }
  const auto verified = pp::verified_hardware_encoders(offered, host.system, host.vendors,
                                                       probe == HardwareProbe::probe);
  if (!verified.empty()) {
    return verified.front();
  }
  if (offered.count(std::string(pp::kSoftwareEncoder)) > 0) {
    return std::string(pp::kSoftwareEncoder);
  }
  texts.raise(std::string(texts.no_h264_encoder));
  throw CutterError(std::string(texts.no_h264_encoder));
}

std::string choose_video_encoder(std::string_view requested, HardwareProbe probe,
                                 const EncoderHost& host) {
  const EncoderChoiceTexts texts{"FFmpeg不支持指定编码器：", "FFmpeg中没有可用的H.264编码器",
                                 &media_probe::raise_as<CutterError>};
  return choose_h264_encoder(requested, probe, texts, host);
}

// The result keeps two facts apart: which encoder was chosen, and whether the choice was
// automatic. An encoder name of "auto" defers to the configured preference; if that preference is
// itself "auto", or was filled in automatically, `choose` receives "auto" instead of the stored
// name and the choice is made anew.
EncoderRequest resolve_encoder_request(
    std::string_view encoder_name, const clip_settings::RenderSettings& rendering,
    const std::function<std::string(std::string_view requested)>& choose) {
  const std::string& preference = rendering.encoder_preference;
  // A preference the hardware profile filled in still counts as the user asking for "auto".
  const bool automatic =
      normalize_encoder(encoder_name) == kAutoEncoder &&
      (normalize_encoder(preference) == kAutoEncoder || rendering.encoder_preference_auto);
  const std::string requested =
      encoder_name == kAutoEncoder ? preference : std::string(encoder_name);
  EncoderRequest request;
  request.automatic = automatic;
  request.chosen = choose(automatic ? kAutoEncoder : std::string_view(requested));
  return request;
}

// Builds the ordered list that run_encoder_attempts consumes. Without a supplied `offered` set
// FFmpeg is asked for its own. A hardware choice normally gives two entries, itself and then
// software; a software choice, or a call that forbids fallback, gives one.
std::vector<std::string> encoder_attempts(std::string_view chosen,
                                          const std::optional<pp::NameSet>& offered,
                                          Fallback fallback) {
  const bool allow_fallback = fallback == Fallback::allowed;
  const pp::NameSet offered_set = offered ? *offered : pp::available_ffmpeg_encoders();
  const std::string name = normalize_encoder(chosen);
  const std::string software(pp::kSoftwareEncoder);
  const bool software_offered = offered_set.count(software) > 0;
  // An encoder already marked as failed is skipped in favour of software alone. If fallback is
  // forbidden or software is not offered, it is still returned, so the list is never empty.
  if (is_hardware_encoder(name) && pp::hardware_encoder_failure_category(name)) {
    return {allow_fallback && software_offered ? software : name};
  }
  std::vector<std::string> attempts = {name};
  if (allow_fallback && name != software && software_offered) {
    attempts.push_back(software);
  }
  return attempts;
}

// The order of the tests matters, because the first match wins: "device not found" also contains
// "not found", so the device texts must be tested before the unsupported ones. Text that matches
// nothing counts as a failed process.
std::string encoder_failure_category(std::string_view error) {
  const std::string lowered = text::to_lower(error);
  if (contains_any(lowered, {"timeout", "timed out", "超时"})) {
    return "timeout";
  }
  if (contains_any(lowered, {"no capable device", "no device", "device not found", "cannot load",
                             "cannot open", "nvenc", "qsv", "amf"})) {
    return "device_unavailable";
  }
  if (contains_any(lowered, {"unknown encoder", "unsupported", "not found"})) {
    return "unsupported";
  }
  return "process_failed";
}

// The id is the first 24 hex digits of a SHA-256 over the four values, so the same event always
// gives the same id, and a different time gives a different one.
std::string fallback_event_id(std::string_view input_path, std::string_view from_encoder,
                              std::string_view to_encoder, std::string_view time) {
  const std::string joined = fmt::format("{}|{}|{}|{}", input_path, from_encoder, to_encoder, time);
  return digest::sha256_hex(joined).substr(0, kEventIdLength);
}

// All five keys are written every time, as null when there was no fallback, so a record that is
// encoded again keeps nothing from an earlier fallback.
void set_fallback_fields(Json& record, const std::optional<EncoderFallback>& fallback) {
  auto field = [&](const std::string EncoderFallback::*member) {
    return fallback ? Json((*fallback).*member) : Json(nullptr);
  };
  record["encoder_fallback_from"] = field(&EncoderFallback::from);
  record["encoder_fallback_to"] = field(&EncoderFallback::to);
  record["encoder_fallback_reason"] = field(&EncoderFallback::reason);
  record["encoder_fallback_at_utc"] = field(&EncoderFallback::at_utc);
  record["encoder_fallback_event_id"] = field(&EncoderFallback::event_id);
}

// Tries the encoders in order and returns at the first success. An error is swallowed only when a
// hardware encoder failed, fallback is allowed and software is still to come in the list; any
// other error is rethrown unchanged.
EncodeResult run_encoder_attempts(const std::vector<std::string>& attempts, Fallback fallback,
                                  const EncodeJob& job) {
  const bool allow_fallback = fallback == Fallback::allowed;
  const std::string software(pp::kSoftwareEncoder);
  std::optional<EncoderFallback> failure;
  for (std::size_t index = 0; index < attempts.size(); ++index) {
    const std::string& encoder = attempts[index];
    std::error_code ignored;
    // Clears what an earlier attempt may have left, so partial output is not mistaken for this
    // one's. The error code overload keeps a missing file from raising.
    fs::remove(job.temporary_output, ignored);
    const std::vector<std::string> command = job.build_command(encoder);
    const auto started = std::chrono::steady_clock::now();
    // Called on both success and failure, so the time and count in `timing` include attempts that
    // were later replaced by software.
    auto count_run = [&] {
      if (job.timing != nullptr) {
        ++job.timing->attempts;
        job.timing->encode_time += std::chrono::steady_clock::now() - started;
      }
    };
    try {
      media_probe::run_captured_command(command, job.description, job.raise, job.timeout);
      count_run();
    } catch (const std::exception& error) {
      count_run();
      const bool software_follows =
          std::find(attempts.begin() + static_cast<std::ptrdiff_t>(index) + 1, attempts.end(),
                    software) != attempts.end();
      if (!(is_hardware_encoder(encoder) && allow_fallback && software_follows)) {
        throw;
      }
      const std::string category = encoder_failure_category(error.what());
      failure = EncoderFallback{encoder, software, category, time_text::utc_iso_now(), ""};
      // This mark is what encoder_attempts reads, so lists built later go straight to software
      // instead of failing on the same encoder again.
      pp::mark_hardware_encoder_failed(encoder, std::nullopt, category);
      log_fallback(job.logger, encoder, category);
      continue;
    }
    EncodeResult result{encoder, std::nullopt};
    // The fallback is reported only if software produced the output. The event id is filled in
    // here, so a fallback whose software run also failed never gets one.
    if (failure && encoder == software) {
      failure->event_id =
          fallback_event_id(job.input_path.string(), failure->from, failure->to, failure->at_utc);
      result.fallback = std::move(failure);
    }
    return result;
  }
  // Only an empty list gets here: every failing attempt either continued or was raised.
  job.raise(fmt::format("{}失败：没有可用的编码器", job.description));
  throw CutterError(fmt::format("{}失败：没有可用的编码器", job.description));
}

// Fits the picture inside the frame without distortion and centres it on black. For example, a
// 1920x960 source in a 1080x1920 frame is scaled to 1080x540 and gets bars of (1920-540)/2 = 690
// pixels above and below.
std::string video_filter(int width, int height) {
  return fmt::format(
      "scale={0}:{1}:force_original_aspect_ratio=decrease:flags=lanczos,"
      "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p",
      width, height);
}

// `-ss` stands before `-i`, so FFmpeg seeks in the input and the output's clock starts near zero;
// times in the filters are therefore clip times, not source times. The arguments are a list, one
// element each, so paths need no shell quoting.
std::vector<std::string> build_ffmpeg_command(const fs::path& source, const fs::path& output,
                                              const Json& clip,
                                              const clip_settings::ClipSettings& settings,
                                              std::string_view encoder, bool has_audio) {
  const double start = float_value(clip.value("start", Json()));
  const double duration = float_value(clip.value("duration", Json()));
  std::vector<std::string> command = {"ffmpeg",
                                      "-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-y",
                                      "-ss",
                                      fmt::format("{:.3f}", start),
                                      "-i",
                                      source.string(),
                                      "-t",
                                      fmt::format("{:.3f}", duration),
                                      "-map",
                                      "0:v:0"};
  if (has_audio) {
    // The trailing "?" makes the audio stream optional, so FFmpeg does not fail if the source
    // turns out to have none.
    command.insert(command.end(), {"-map", "0:a:0?"});
  }
  command.insert(command.end(), {"-vf", video_filter(settings.output.width, settings.output.height),
                                 "-r", settings.output.fps_text, "-c:v", std::string(encoder)});
  const auto quality = quality_arguments(encoder);
  command.insert(command.end(), quality.begin(), quality.end());
  command.insert(command.end(), {"-tag:v", "avc1"});
  if (has_audio) {
    // The fade never reaches into the spoken part: it is at most the padded tail.
    const double fade =
        std::max(0.0, std::min(settings.cutting.audio_fade_out_seconds,
                               float_value(clip.value("tail_padding_seconds", Json(0.0)))));
    // With a 30 s clip, a 0.8 s tail and a 1.5 s fade setting, the fade is cut to 0.8 s and starts
    // at 29.2 s. With no tail the fade is zero and "anull" passes the sound through unchanged.
    const std::string filter = fade > 0.0 ? fmt::format("afade=t=out:st={:.3f}:d={:.3f}",
                                                        std::max(0.0, duration - fade), fade)
                                          : std::string("anull");
    command.insert(command.end(), {"-af", filter, "-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
  } else {
    command.push_back("-an");
  }
  command.insert(command.end(),
                 {"-movflags", "+faststart", "-avoid_negative_ts", "make_zero", output.string()});
  return command;
}

// Allows eight times the clip's length but never less than three minutes: 20 s gives 160 and is
// raised to 180, while 60 s gives 480.
std::chrono::seconds cut_timeout(double duration) {
  return std::chrono::seconds(
      std::max<long long>(180, static_cast<long long>(std::trunc(duration * 8))));
}

// Probes the finished file and throws CutterError on the first mismatch. The size must match
// exactly, since the filter pads to the full frame, while the duration may differ by up to one
// second either way: for 30 s expected, 31 s passes. A missing codec is reported as "None" and
// fails the first check.
MediaInfo validate_output(const fs::path& cut_path, double expected_duration,
                          const clip_settings::OutputSettings& output) {
  MediaInfo info = probe_media(cut_path);
  const std::string codec = info.video.codec.value_or("None");
  if (codec != "h264") {
    throw CutterError("成品视频编码不是H.264：" + codec);
  }
  if (info.video.width != output.width || info.video.height != output.height) {
    throw CutterError(fmt::format("成品分辨率错误：{}x{}", info.video.width, info.video.height));
  }
  if (std::abs(info.duration_seconds - expected_duration) > kDurationTolerance) {
    throw CutterError(fmt::format("成品时长偏差过大：实际{:.3f}秒，预期{:.3f}秒",
                                  info.duration_seconds, expected_duration));
  }
  return info;
}

}  // namespace vosketra::cutter
