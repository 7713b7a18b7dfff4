// The hardware profile: recognises the machine, fills the configuration's "auto" values and
// remembers, per process, which H.264 hardware encoders FFmpeg can really use here.
// Thread-safe: every cache sits behind one re-entrant lock and callers receive copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform_profile {

// The module's error; load_config turns it into a ConfigError with the same message.
VOSKETRA_DECLARE_ERROR(PlatformProfileError, ::vosketra::Error);
// An unsupported machine; the message is the refusal text shown to the user.
VOSKETRA_DECLARE_ERROR(UnsupportedPlatformError, PlatformProfileError);

inline constexpr std::string_view kNvenc = "h264_nvenc";
inline constexpr std::string_view kQsv = "h264_qsv";
inline constexpr std::string_view kAmf = "h264_amf";
inline constexpr std::string_view kSoftwareEncoder = "libx264";
// HARDWARE_ENCODERS, in the order they are preferred.
inline constexpr std::string_view HARDWARE_ENCODERS[] = {kNvenc, kQsv, kAmf};

using NameSet = std::set<std::string>;

// What detect_hardware found; stored in the configuration as `runtime_hardware`.
struct HardwareRecord {
  std::string system;
  std::string machine;
  std::string chip;
  std::uint64_t memory_bytes = 0;
  double memory_gb = 0.0;
  std::string profile;      // windows_nvidia, windows_intel_qsv, windows_amd_amf,
                            // windows_cpu or unsupported
  std::string market_tier;  // compatibility, mainstream, performance or unsupported
  bool supported = false;
  std::optional<std::string> unsupported_reason;
  std::vector<std::string> hardware_encoders;  // verified, in preference order
  std::vector<std::string> gpu_vendors;        // sorted
};

struct Recommendations {
  std::string transcription_engine;
  std::string transcription_model;
  std::string transcription_device;
  std::string transcription_compute_type;
  std::string video_encoder;
  int processing_workers = 1;
};

// Replacements for each detection step of detect_hardware; an unset member is detected.
struct DetectOptions {
  std::optional<std::string> system;
  std::optional<std::string> machine;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<NameSet> encoders;  // given: probing defaults to off
  std::optional<bool> nvidia_present;
  std::optional<NameSet> vendors;
  std::optional<bool> probe;
};

struct ProbeResult {
  bool available = false;
  std::string category;  // ok, gpu_vendor_unavailable, timeout, unsupported,
                         // device_unavailable, process_failed, or a job's own category
  std::string encoder;
};

// The record as the configuration stores it (`verified_hardware_encoders` included).
Json to_json(const HardwareRecord& record);
Json to_json(const Recommendations& recommendations);

// A copy of `config` with the "auto" values of transcription, automation and rendering
// filled and `runtime_hardware` attached. Without `hardware` the machine is detected (or
// the test override is used). Throws UnsupportedPlatformError on a refused machine.
Json resolve_runtime_config(const Json& config,
                            const std::optional<HardwareRecord>& hardware = std::nullopt);

// Tests only: make resolve_runtime_config use `record` instead of detecting the machine,
// for every caller in this process; nullopt returns to real detection.
void override_detected_hardware(std::optional<HardwareRecord> record);

// Recognises the machine; each member of `options` replaces the matching detection, so the
// decision logic runs unchanged for any system. Never throws for missing tools.
HardwareRecord detect_hardware(const DetectOptions& options = {});

Recommendations recommendations(const HardwareRecord& record);

// Where a parent hands the encoder list it found to the processes it starts, so they do not
// run the same `ffmpeg -encoders` again before they can work.
inline constexpr std::string_view kFfmpegEncodersEnv = "VOSKETRA_FFMPEG_ENCODERS";

// The video encoder names in the text `ffmpeg -encoders` prints, without its legend.
NameSet video_encoders_of_listing(std::string_view listing);

// Video encoder names that `ffmpeg -encoders` lists (cached per FFmpeg executable, also
// when empty). A missing or failing FFmpeg gives the empty set. Without `force`, a list
// handed over in kFfmpegEncodersEnv for the same executable is taken instead of running it.
NameSet available_ffmpeg_encoders(bool force = false);

// The value of kFfmpegEncodersEnv that hands this process's encoder list (found now when not
// yet known) to a child; the child takes it only while it finds the same FFmpeg executable.
std::string ffmpeg_encoders_handover();

// The same value when this process already knows its encoder list, without running FFmpeg;
// nullopt while it has not needed the list yet.
std::optional<std::string> known_ffmpeg_encoders_handover();

// The usable hardware encoders among `encoder_names`, in preference order. Only on a
// supported system and only those whose adapter vendor is present; with `probe`, only
// those whose one-frame test encode passes.
std::vector<std::string> verified_hardware_encoders(
    const NameSet& encoder_names, const std::optional<std::string>& system = std::nullopt,
    const std::optional<NameSet>& vendors = std::nullopt, bool probe = true);

// Runs (or answers from the cache) a one-frame test encode with `encoder`. Never throws.
ProbeResult probe_hardware_encoder(
    std::string_view encoder, const std::optional<std::string>& system = std::nullopt,
    const std::optional<NameSet>& vendors = std::nullopt,
    const std::optional<std::string>& ffmpeg_path = std::nullopt,
    std::chrono::duration<double> timeout = std::chrono::duration<double>(4.0), bool force = false);

// Records that a hardware encoder failed in a real job; the first category (cut to 40
// characters) stays until the process ends or the caches are reset.
void mark_hardware_encoder_failed(std::string_view encoder,
                                  const std::optional<std::string>& system = std::nullopt,
                                  std::string_view category = "process_failed");

// The category recorded by mark_hardware_encoder_failed or a failed probe, else nullopt.
std::optional<std::string> hardware_encoder_failure_category(
    std::string_view encoder, const std::optional<std::string>& system = std::nullopt);

// Empties the encoder, vendor, probe and failure caches.
void reset_encoder_capability_cache();

// The adapter vendors (amd, intel, nvidia) of a supported system, cached per system name;
// other systems give the empty set.
NameSet windows_gpu_vendors(const std::optional<std::string>& system = std::nullopt,
                            bool force = false);

// True when nvidia-smi is on PATH and names at least one GPU. Not cached.
bool nvidia_gpu_available();

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

// The trimmed standard output of a short command, or "" when the program is missing, does
// not start, times out or exits non-zero. Never throws.
std::string command_output(
    const std::vector<std::string>& arguments,
    std::chrono::duration<double> timeout = std::chrono::duration<double>(8.0));

// The vendor (amd, intel, nvidia) an adapter name belongs to, else nullopt.
std::optional<std::string> gpu_vendor_of_adapter(std::string_view adapter_name);

// The failure category of a probe's error text.
std::string probe_failure_category(std::string_view error_text);

}  // namespace vosketra::platform_profile
