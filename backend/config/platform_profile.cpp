/*
 * Finds out what this machine can run and writes the matching choices into a configuration.
 * resolve_runtime_config takes a hardware record that is passed in, overridden or detected,
 * derives recommendations from it and fills the members left open. Detection goes from graphics
 * adapters to vendors, from vendors to the hardware encoders that FFmpeg lists, and from there to
 * a short trial encode. Slow answers are kept in process-wide caches behind one lock. External
 * programs run outside that lock, so two threads may ask the same question at once, and the later
 * answer is the one stored.
 */
#include "config/platform_profile.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/system_info.hpp"

namespace vosketra::platform_profile {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::string_view kNvidia = "nvidia";
constexpr std::string_view kIntel = "intel";
constexpr std::string_view kAmd = "amd";
constexpr std::string_view kProcessorIdentifierEnv = "PROCESSOR_IDENTIFIER";
constexpr std::string_view kUnsupported = "unsupported";
constexpr double kBytesPerGib = 1073741824.0;
// Memory limits are compared with GiB rounded to one decimal. Each sits a little under a common
// size, so a machine that reports 7.8 or 15.8 still reaches the 7.5 or 15.0 step.
constexpr double kMinimumMemoryGb = 7.5;
constexpr double kMainstreamMemoryGb = 15.0;
constexpr double kPerformanceMemoryGb = 23.0;
constexpr std::size_t kMaxFailureCategoryLength = 40;

// Without the header line the output holds adapter names only, so empty output means that no card
// was named.
const std::vector<std::string> kNvidiaSmiQuery = {"nvidia-smi", "--query-gpu=name",
                                                  "--format=csv,noheader"};

// Every cache of the module. Re-entrant because a probe consults the vendor cache and the
// failure record while the caller may already hold the lock.
struct Caches {
  std::recursive_mutex mutex;
  std::map<std::string, NameSet> encoders;  // per FFmpeg executable
  std::map<std::string, NameSet> vendors;   // per system name
  // Keyed by probe_key(), so a result holds only for the same system, encoder, executable and
  // vendor set.
  std::map<std::string, ProbeResult> probes;
  std::map<std::pair<std::string, std::string>, std::string> failures;  // (system, encoder)
  // Stands in for detection in resolve_runtime_config when the caller passes no record. It is not
  // a cached answer, and reset_encoder_capability_cache leaves it in place.
  std::optional<HardwareRecord> hardware_override;
};

// Built on first use, which C++ makes thread-safe. The maps inside still need the mutex for every
// access.
Caches& caches() {
  static Caches instance;
  return instance;
}

// Encoder names, machine names and configuration text are compared in this form, so " AUTO "
// equals "auto".
std::string normalize_name(std::string_view name) { return text::to_lower_ascii(text::trim(name)); }

std::string system_or_current(const std::optional<std::string>& system) {
  return system ? *system : platform::operating_system_name();
}

// Ties a hardware encoder to the adapter it needs. No value means that no vendor is required, as
// for a software encoder, and callers also use that to tell the two kinds apart.
std::optional<std::string_view> vendor_of_encoder(std::string_view encoder) {
  if (encoder == kNvenc) {
    return kNvidia;
  }
  if (encoder == kQsv) {
    return kIntel;
  }
  if (encoder == kAmf) {
    return kAmd;
  }
  return std::nullopt;
}

// The search is case-sensitive and the needles are written in lower case, so callers lower the
// text first.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
  });
}

// Splits at "\n" only: "a\n\nb\n" gives "a", "" and "b". A "\r" before the break stays on the
// line, so users of the lines have to trim them or read them field by field.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Adapter queries answer either one name per line or "Key=Name" lines.
void add_vendors_of_output(std::string_view output, NameSet& vendors) {
  for (const std::string& line : split_lines(output)) {
    // Only the text after the first "=" is matched, so "Name=Intel(R) UHD Graphics" is judged as
    // "Intel(R) UHD Graphics". Lines that name no known vendor add nothing.
    const auto equals = line.find('=');
    const std::string name = equals == std::string::npos ? line : line.substr(equals + 1);
    if (auto vendor = gpu_vendor_of_adapter(name)) {
      vendors.insert(*vendor);
    }
  }
}

// Falls back to the bare name when the search finds nothing. The result is also the key of the
// encoder cache, so a different FFmpeg on PATH gets its own entry.
std::string ffmpeg_executable() {
  const auto found = platform::find_program("ffmpeg");
  return found ? found->string() : std::string("ffmpeg");
}

std::chrono::milliseconds to_milliseconds(Seconds timeout) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
}

// The line breaks keep neighbouring parts from running together, and the vendors are part of the
// key because they decide whether an encoder may be tried at all.
std::string probe_key(const std::string& system, const std::string& encoder,
                      const std::string& executable, const NameSet& vendors) {
  std::string key = system + '\n' + encoder + '\n' + executable + '\n';
  for (const auto& vendor : vendors) {
    key += vendor + ',';
  }
  return key;
}

// Records the first failure of an encoder on a system; later ones keep the first category.
void record_failure(const std::string& system, const std::string& encoder,
                    const std::string& category) {
  std::lock_guard guard(caches().mutex);
  caches().failures.try_emplace({system, encoder}, category);
}

// Encodes one generated black frame and throws the output away, so no input or output file is
// needed. Exit status 0 counts as available. A time-out, an error exit or a failed start becomes a
// category instead of an exception.
ProbeResult run_probe(const std::string& encoder, const std::string& executable, Seconds timeout) {
  auto options = utils::subprocess_no_window_kwargs();
  options.argv = {executable,  "-hide_banner",
                  "-loglevel", "error",
                  "-f",        "lavfi",
                  "-i",        "color=c=black:s=64x64:d=0.10",
                  "-frames:v", "1",
                  "-an",       "-c:v",
                  encoder,     "-f",
                  "null",      "-"};
  // Whatever the caller asks for, the wait stays between 0.25 and 8 seconds: 20 becomes 8, and 0.1
  // becomes 0.25.
  const Seconds limit = std::clamp(timeout, Seconds(0.25), Seconds(8.0));
  try {
    const auto result = platform::run_capture(options, to_milliseconds(limit));
    if (result.timed_out) {
      return {false, "timeout", encoder};
    }
    if (result.exit_status == 0) {
      return {true, "ok", encoder};
    }
    // Both streams are searched, with a line break between them so that the end of one and the
    // start of the other cannot form a matching word.
    return {false, probe_failure_category(result.standard_error + "\n" + result.standard_output),
            encoder};
  } catch (const std::exception& start_failure) {
    return {false, probe_failure_category(start_failure.what()), encoder};
  }
}

// Missing or null members, blank text and "auto" in any case all mean "choose for me".
bool blank_or_auto(const Json& section, const char* key) {
  const auto found = section.find(key);
  if (found == section.end() || found->is_null()) {
    return true;
  }
  // A number, boolean or other non-text value is a deliberate setting and is kept.
  if (!found->is_string()) {
    return false;
  }
  const std::string value = normalize_name(found->get<std::string>());
  return value.empty() || value == "auto";
}

// Stricter than blank_or_auto: a member that is present but null or blank counts as set here and
// is not replaced.
bool missing_or_auto(const Json& section, const char* key) {
  const auto found = section.find(key);
  return found == section.end() ||
         (found->is_string() && normalize_name(found->get<std::string>()) == "auto");
}

using json_text::object_member;

// Rates memory alone: 7.8 gives "compatibility", 15.8 "mainstream" and 31.9 "performance". An
// unknown size, reported as 0, lands in the lowest tier.
std::string market_tier(double memory_gb) {
  if (memory_gb <= 0.0 || memory_gb < kMainstreamMemoryGb) {
    return "compatibility";
  }
  return memory_gb < kPerformanceMemoryGb ? "mainstream" : "performance";
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Json to_json(const HardwareRecord& record) {
  Json json = Json::object();
  json["system"] = record.system;
  json["machine"] = record.machine;
  json["chip"] = record.chip;
  json["memory_bytes"] = record.memory_bytes;
  json["memory_gb"] = record.memory_gb;
  json["profile"] = record.profile;
  json["market_tier"] = record.market_tier;
  json["supported"] = record.supported;
  // Written as null when there is no reason, so readers find the key in either case.
  json["unsupported_reason"] =
      record.unsupported_reason ? Json(*record.unsupported_reason) : Json(nullptr);
  json["hardware_encoders"] = record.hardware_encoders;
  json["gpu_vendors"] = record.gpu_vendors;
  // The same list as "hardware_encoders" under a second key; the two must stay equal.
  json["verified_hardware_encoders"] = record.hardware_encoders;
  return json;
}

Json to_json(const Recommendations& recommendations) {
  Json json = Json::object();
  json["transcription_engine"] = recommendations.transcription_engine;
  json["transcription_model"] = recommendations.transcription_model;
  json["transcription_device"] = recommendations.transcription_device;
  json["transcription_compute_type"] = recommendations.transcription_compute_type;
  json["video_encoder"] = recommendations.video_encoder;
  json["processing_workers"] = recommendations.processing_workers;
  return json;
}

// Works on a copy and returns it, leaving the caller's configuration as it was. The support check
// comes before any member is filled, so an unsupported machine gets an exception and no
// half-resolved result.
Json resolve_runtime_config(const Json& config, const std::optional<HardwareRecord>& hardware) {
  Json resolved = config;
  HardwareRecord record;
  if (hardware) {
    record = *hardware;
  } else {
    std::optional<HardwareRecord> injected;
    {
      // The lock covers only the copy. Detection may run several programs for seconds, and other
      // threads need the caches meanwhile.
      std::lock_guard guard(caches().mutex);
      injected = caches().hardware_override;
    }
    record = injected ? *injected : detect_hardware();
  }
  if (!record.supported) {
    const auto& reason = record.unsupported_reason;
    throw UnsupportedPlatformError(reason && !reason->empty() ? *reason : "当前平台不受支持");
  }
  const Recommendations recommended = recommendations(record);
  const std::array<std::pair<const char*, const std::string*>, 4> transcription_pairs{{
      {"engine", &recommended.transcription_engine},
      {"model", &recommended.transcription_model},
      {"device", &recommended.transcription_device},
      {"compute_type", &recommended.transcription_compute_type},
  }};

  Json& transcription = object_member(resolved, "transcription");
  // An explicit engine switches off the filling of its model, device and compute type, since the
  // recommendations belong to the local engine. With an automatic engine each member is still
  // judged alone: engine "auto" with model "medium" keeps "medium" and gets the other three.
  if (blank_or_auto(transcription, "engine")) {
    for (const auto& [key, value] : transcription_pairs) {
      if (blank_or_auto(transcription, key)) {
        transcription[key] = *value;
      }
    }
  }
  // The local fallback is filled even under a cloud engine, so a fallback always has a
  // model this machine can run.
  Json& local_fallback = object_member(transcription, "local_fallback");
  for (const auto& [key, value] : transcription_pairs) {
    if (blank_or_auto(local_fallback, key)) {
      local_fallback[key] = *value;
    }
  }

  Json& automation = object_member(resolved, "automation");
  if (missing_or_auto(automation, "processing_workers")) {
    automation["processing_workers"] = recommended.processing_workers;
  }

  Json& rendering = object_member(resolved, "rendering");
  if (missing_or_auto(rendering, "encoder_preference")) {
    // Must be decided before the flag is set: the flag is written only in this branch, so an
    // encoder named in the configuration does not gain it here.
    rendering["encoder_preference"] = recommended.video_encoder;
    // Only an automatic choice may fall back to the software encoder.
    rendering["encoder_preference_auto"] = true;
  }

  Json runtime_hardware = to_json(record);
  runtime_hardware["recommendations"] = to_json(recommended);
  resolved["runtime_hardware"] = std::move(runtime_hardware);
  return resolved;
}

// Takes effect at the next resolve_runtime_config call without a record; passing no value returns
// to real detection. Calling detect_hardware directly ignores it.
void override_detected_hardware(std::optional<HardwareRecord> record) {
  std::lock_guard guard(caches().mutex);
  caches().hardware_override = std::move(record);
}

// Each option replaces one measurement, and whatever is left out is read from the machine. An
// unsupported machine is reported in the record, with a reason, instead of by an exception.
HardwareRecord detect_hardware(const DetectOptions& options) {
  HardwareRecord record;
  record.system = system_or_current(options.system);
  record.machine = options.machine ? normalize_name(*options.machine)
                                   : normalize_name(platform::machine_architecture());
  if (record.machine.empty()) {
    record.machine = "unknown";
  }
  // Falls from the processor's description to the environment's identifier and then to the
  // architecture name, so the field does not depend on one source.
  if (auto chip = platform::processor_description()) {
    record.chip = *chip;
  } else if (auto identifier = platform::get_env_nonblank(kProcessorIdentifierEnv)) {
    record.chip = *identifier;
  } else {
    record.chip = record.machine;
  }
  record.memory_bytes = options.memory_bytes ? *options.memory_bytes : physical_memory_bytes();
  record.memory_gb =
      numbers::round_decimals(static_cast<double>(record.memory_bytes) / kBytesPerGib, 1);

  // With an encoder list supplied, trial encodes are off unless asked for, so the given list is
  // taken at its word. Without one they are on.
  const bool probe = options.probe.value_or(!options.encoders.has_value());

  const bool supported_system = platform::is_supported_platform(record.system);
  NameSet vendors;
  if (options.vendors) {
    vendors = *options.vendors;
  } else if (supported_system) {
    // A given nvidia_present replaces the adapter query completely: true yields NVIDIA as the sole
    // vendor, and false yields no vendor at all, so no hardware encoder can be verified.
    if (!options.nvidia_present) {
      vendors = windows_gpu_vendors(record.system);
    } else if (*options.nvidia_present) {
      vendors = {std::string(kNvidia)};
    }
  }
  record.gpu_vendors.assign(vendors.begin(), vendors.end());
  // Every hardware encoder needs its vendor's adapter: without one FFmpeg's list cannot
  // change the answer, and asking FFmpeg would only delay every configuration load.
  if (supported_system && !vendors.empty()) {
    const NameSet encoders = options.encoders ? *options.encoders : available_ffmpeg_encoders();
    record.hardware_encoders = verified_hardware_encoders(encoders, record.system, vendors, probe);
  }

  // The first reason that applies is kept. The machine name is already in lower case, so "AMD64"
  // passes. A memory size of 0 means unknown and is let through, while 7.4 is refused and 7.5
  // accepted.
  if (!supported_system) {
    record.unsupported_reason = "当前只支持Windows 10/11 x64";
  } else if (record.machine != "amd64" && record.machine != "x86_64") {
    record.unsupported_reason = "Windows版当前只支持Windows 10/11 x64";
  } else if (record.memory_gb > 0.0 && record.memory_gb < kMinimumMemoryGb) {
    record.unsupported_reason = "Windows版至少需要8GB内存";
  }
  // Vendors and encoders found so far stay in the record, so the report still shows them for an
  // unsupported machine.
  if (record.unsupported_reason) {
    record.profile = kUnsupported;
    record.market_tier = kUnsupported;
    return record;
  }

  record.supported = true;
  record.market_tier = market_tier(record.memory_gb);
  const bool nvidia_flag =
      options.nvidia_present ? *options.nvidia_present : nvidia_gpu_available();
  const bool nvidia = nvidia_flag || vendors.count(std::string(kNvidia)) > 0;
  const auto& verified = record.hardware_encoders;
  // The order sets the preference when several encoders pass. An NVIDIA card alone is not enough:
  // if its encoder fails the trial and Intel's passes, the profile becomes "windows_intel_qsv",
  // and transcription is then recommended for the CPU.
  if (nvidia && has(verified, kNvenc)) {
    record.profile = "windows_nvidia";
  } else if (has(verified, kQsv)) {
    record.profile = "windows_intel_qsv";
  } else if (has(verified, kAmf)) {
    record.profile = "windows_amd_amf";
  } else {
    record.profile = "windows_cpu";
  }
  return record;
}

// Derived from profile, tier and memory alone, without touching the machine. An NVIDIA profile
// with 31.9 GB gets two workers and with 15.8 GB one. Without NVIDIA, 15.8 GB gets
// "large-v3-turbo" on the CPU and 7.8 GB gets "medium". An unknown profile ends up with the
// software encoder.
Recommendations recommendations(const HardwareRecord& record) {
  Recommendations result;
  result.transcription_engine = "faster-whisper";
  if (record.profile == "windows_nvidia") {
    result.transcription_model = "large-v3-turbo";
    result.transcription_device = "cuda";
    result.transcription_compute_type = "float16";
    result.video_encoder = kNvenc;
    result.processing_workers = record.market_tier == "performance" ? 2 : 1;
    return result;
  }
  result.transcription_model =
      record.memory_gb >= kMainstreamMemoryGb ? "large-v3-turbo" : "medium";
  result.transcription_device = "cpu";
  result.transcription_compute_type = "int8";
  if (record.profile == "windows_intel_qsv") {
    result.video_encoder = kQsv;
  } else if (record.profile == "windows_amd_amf") {
    result.video_encoder = kAmf;
  } else {
    result.video_encoder = kSoftwareEncoder;
  }
  result.processing_workers = 1;
  return result;
}

namespace {

// The list a parent handed over for `executable`, if it did. A value for another executable
// (PATH changed between the two) or one that does not read is ignored.
std::optional<NameSet> handed_over_encoders(const std::string& executable) {
  const auto value = platform::get_env_nonblank(kFfmpegEncodersEnv);
  if (!value) {
    return std::nullopt;
  }
  try {
    const Json handover = json_text::parse(*value);
    // The path must match exactly, since another FFmpeg build may offer other encoders.
    if (!handover.is_object() || handover.value("ffmpeg", Json()) != executable ||
        !handover.value("encoders", Json()).is_array()) {
      return std::nullopt;
    }
    NameSet encoders;
    for (const Json& name : handover["encoders"]) {
      if (!name.is_string()) {
        // One entry that is not text discards the whole list, so a partly read one is not mistaken
        // for complete. An empty array is valid and means no encoders.
        return std::nullopt;
      }
      encoders.insert(name.get<std::string>());
    }
    return encoders;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

NameSet video_encoders_of_listing(std::string_view listing) {
  std::vector<std::string> lines = split_lines(listing);
  // Above the dashed line FFmpeg explains its flag columns (" V..... = Video"); only the
  // lines below it name encoders.
  const auto separator = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    const std::string trimmed = text::trim(line);
    return !trimmed.empty() && trimmed.find_first_not_of('-') == std::string::npos;
  });
  // With no dashed line the whole text is read, and the explanation lines are then dropped by the
  // test for "=" below.
  if (separator != lines.end()) {
    lines.erase(lines.begin(), std::next(separator));
  }
  NameSet encoders;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string flags;
    std::string name;
    // Takes the first two fields of a line. " V....D libx264 ..." yields "libx264", an audio line
    // starting with "A" is skipped, and " V..... = Video" is dropped because its second field is
    // "=". Blank lines fail the read, so front() is not reached with empty flags.
    if (fields >> flags >> name && flags.front() == 'V' && name != "=") {
      encoders.insert(name);
    }
  }
  return encoders;
}

// Tries the cache, then the list handed over by a parent, and runs FFmpeg last. With force it goes
// straight to FFmpeg and overwrites the entry. A failed query gives an empty set, which is stored
// like any other answer.
NameSet available_ffmpeg_encoders(bool force) {
  const std::string executable = ffmpeg_executable();
  if (!force) {
    std::lock_guard guard(caches().mutex);
    const auto cached = caches().encoders.find(executable);
    if (cached != caches().encoders.end()) {
      return cached->second;
    }
    if (auto handed_over = handed_over_encoders(executable)) {
      caches().encoders[executable] = *handed_over;
      return *handed_over;
    }
  }
  const NameSet encoders = video_encoders_of_listing(
      command_output({executable, "-hide_banner", "-encoders"}, Seconds(20.0)));
  std::lock_guard guard(caches().mutex);
  caches().encoders[executable] = encoders;
  return encoders;
}

namespace {

std::string handover_text(const std::string& executable, const NameSet& encoders) {
  return Json{{"ffmpeg", executable}, {"encoders", Json(encoders)}}.dump();
}

}  // namespace

// May run FFmpeg to learn the list. The text has the form that handed_over_encoders reads.
std::string ffmpeg_encoders_handover() {
  const NameSet encoders = available_ffmpeg_encoders();
  return handover_text(ffmpeg_executable(), encoders);
}

// Looks only in the cache and starts no program, so it returns quickly but has no value until
// something in this process has filled the entry.
std::optional<std::string> known_ffmpeg_encoders_handover() {
  const std::string executable = ffmpeg_executable();
  std::lock_guard guard(caches().mutex);
  const auto cached = caches().encoders.find(executable);
  if (cached == caches().encoders.end()) {
    return std::nullopt;
  }
  return handover_text(executable, cached->second);
}

std::vector<std::string> verified_hardware_encoders(const NameSet& encoder_names,
                                                    const std::optional<std::string>& system,
                                                    const std::optional<NameSet>& vendors,
                                                    bool probe) {
  const std::string system_name = system_or_current(system);
  if (!platform::is_supported_platform(system_name)) {
    return {};
  }
  const NameSet vendor_set = vendors ? *vendors : windows_gpu_vendors(system_name);
  NameSet offered;
  for (const auto& name : encoder_names) {
    offered.insert(normalize_name(name));
  }
  std::vector<std::string> verified;
  for (std::string_view encoder : HARDWARE_ENCODERS) {
    const std::string name(encoder);
    // The vendor is dereferenced unchecked, so every name in HARDWARE_ENCODERS needs a case in
    // vendor_of_encoder. The result follows that list's order, not the order of the names passed
    // in.
    if (offered.count(name) == 0 || vendor_set.count(std::string(*vendor_of_encoder(name))) == 0) {
      continue;
    }
    // The cheap tests on list and vendor come first, because a trial encode can take seconds.
    if (!probe || probe_hardware_encoder(name, system_name, vendor_set).available) {
      verified.push_back(name);
    }
  }
  return verified;
}

ProbeResult probe_hardware_encoder(std::string_view encoder,
                                   const std::optional<std::string>& system,
                                   const std::optional<NameSet>& vendors,
                                   const std::optional<std::string>& ffmpeg_path, Seconds timeout,
                                   bool force) {
  const std::string name = normalize_name(encoder);
  const std::string system_name = system_or_current(system);
  const bool supported_system = platform::is_supported_platform(system_name);
  NameSet vendor_set;
  if (vendors) {
    vendor_set = *vendors;
  } else if (supported_system) {
    vendor_set = windows_gpu_vendors(system_name);
  }
  const auto required_vendor = vendor_of_encoder(name);
  // Answered before the caches and not stored in them: a missing adapter is not recorded as a
  // failure of the encoder. Names without a required vendor go on to the trial.
  if (supported_system && required_vendor && vendor_set.count(std::string(*required_vendor)) == 0) {
    return {false, "gpu_vendor_unavailable", name};
  }
  const std::string executable =
      ffmpeg_path && !ffmpeg_path->empty() ? *ffmpeg_path : ffmpeg_executable();
  const std::string key = probe_key(system_name, name, executable, vendor_set);
  if (!force) {
    std::lock_guard guard(caches().mutex);
    auto& cache = caches();
    if (const auto cached = cache.probes.find(key); cache.probes.end() != cached) {
      return cached->second;
    }
    // Failures are keyed by system and encoder only, so one seen with a different executable or
    // vendor set answers here too. It is copied into the probe cache under the present key, and no
    // new encode is started.
    if (const auto failed = cache.failures.find({system_name, name});
        cache.failures.end() != failed) {
      ProbeResult result{false, failed->second, name};
      cache.probes[key] = result;
      return result;
    }
  }
  // The encode runs outside the lock: a driver time-out must not stall other threads.
  ProbeResult result = run_probe(name, executable, timeout);
  {
    std::lock_guard guard(caches().mutex);
    caches().probes[key] = result;
  }
  if (!result.available) {
    record_failure(system_name, name, result.category);
  }
  return result;
}

// Lets a failure met outside the probe count in later decisions. Names that are not hardware
// encoders are ignored, and an earlier category for the same encoder is kept.
void mark_hardware_encoder_failed(std::string_view encoder,
                                  const std::optional<std::string>& system,
                                  std::string_view category) {
  const std::string name = normalize_name(encoder);
  if (!vendor_of_encoder(name)) {
    return;
  }
  record_failure(system_or_current(system), name, text::cut(category, kMaxFailureCategoryLength));
}

std::optional<std::string> hardware_encoder_failure_category(
    std::string_view encoder, const std::optional<std::string>& system) {
  std::lock_guard guard(caches().mutex);
  const auto& failures = caches().failures;
  const auto found = failures.find({system_or_current(system), normalize_name(encoder)});
  if (found == failures.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Clears all four maps together, since probe results rest on the vendors and failures would
// otherwise answer for fresh probes.
void reset_encoder_capability_cache() {
  std::lock_guard guard(caches().mutex);
  caches().encoders.clear();
  caches().vendors.clear();
  caches().probes.clear();
  caches().failures.clear();
}

NameSet windows_gpu_vendors(const std::optional<std::string>& system, bool force) {
  const std::string system_name = system_or_current(system);
  if (!platform::is_supported_platform(system_name)) {
    return {};
  }
  if (!force) {
    std::lock_guard guard(caches().mutex);
    const auto cached = caches().vendors.find(system_name);
    if (cached != caches().vendors.end()) {
      return cached->second;
    }
  }
  NameSet vendors;
  std::string adapters;
  for (const auto& description : platform::graphics_adapter_descriptions()) {
    adapters += description + '\n';
  }
  // One description per line, so the same parser serves this list and the tool's output below.
  // Several vendors can come out, as on a laptop with Intel and NVIDIA graphics.
  add_vendors_of_output(adapters, vendors);
  // The driver's own tool still names an NVIDIA card the adapter query missed.
  if (vendors.count(std::string(kNvidia)) == 0 && platform::find_program("nvidia-smi")) {
    add_vendors_of_output(command_output(kNvidiaSmiQuery, Seconds(5.0)), vendors);
  }
  std::lock_guard guard(caches().mutex);
  caches().vendors[system_name] = vendors;
  return vendors;
}

// Not cached: each call may run the tool for up to 8 seconds.
bool nvidia_gpu_available() {
  return platform::find_program("nvidia-smi") &&
         !command_output(kNvidiaSmiQuery, Seconds(8.0)).empty();
}

std::uint64_t physical_memory_bytes() { return platform::total_memory_bytes(); }

// Returns empty text for a missing program, a failed start, a time-out and an error exit alike, so
// callers cannot tell these from a program that printed nothing. Output is made valid UTF-8 before
// trimming.
std::string command_output(const std::vector<std::string>& arguments, Seconds timeout) {
  if (arguments.empty() || !platform::find_program(arguments.front())) {
    return {};
  }
  auto options = utils::subprocess_no_window_kwargs();
  options.argv = arguments;
  try {
    const auto result = platform::run_capture(options, to_milliseconds(timeout));
    if (result.timed_out || result.exit_status != 0) {
      return {};
    }
    return text::trim(text::sanitize_utf8(result.standard_output));
  } catch (const std::exception&) {
    return {};
  }
}

// Looks for parts of the name, and the first matching group wins: "NVIDIA GeForce RTX 3060" gives
// "nvidia", and "Intel(R) Iris(R) Xe Graphics" passes the first two groups and gives "intel".
std::optional<std::string> gpu_vendor_of_adapter(std::string_view adapter_name) {
  const std::string name = text::to_lower_ascii(text::trim(adapter_name));
  if (contains_any(name, {"nvidia", "geforce", "quadro", "tesla"})) {
    return std::string(kNvidia);
  }
  if (contains_any(name, {"advanced micro devices", "amd", "radeon"})) {
    return std::string(kAmd);
  }
  if (contains_any(name, {"intel", "arc", "uhd graphics", "iris"})) {
    return std::string(kIntel);
  }
  return std::nullopt;
}

// The order of the tests matters. "Unknown encoder 'h264_nvenc'" must match "unknown encoder"
// before the last group, where the encoder's own name would turn it into "device_unavailable".
// Text that matches nothing becomes "process_failed".
std::string probe_failure_category(std::string_view error_text) {
  const std::string text = text::to_lower_ascii(error_text);
  if (contains_any(text, {"timeout", "timed out"})) {
    return "timeout";
  }
  if (contains_any(text, {"unknown encoder", "unsupported", "not found"})) {
    return "unsupported";
  }
  if (contains_any(text, {"no capable device", "no device", "cannot load", "cannot open", "nvenc",
                          "qsv", "amf"})) {
    return "device_unavailable";
  }
  return "process_failed";
}

}  // namespace vosketra::platform_profile
