/*
 * Measures the disk that holds the recordings, grades its free space against three configured
 * thresholds and estimates how many hours can still be recorded. disk_status gets its figures
 * through the reader passed in, so the grading does not depend on where they come from.
 * log_disk_status builds on it, picks the log severity from the level and returns the same record.
 */
#include "capture/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::storage {
namespace fs = std::filesystem;

namespace {

constexpr double kDefaultWarningFreeGb = 40;
constexpr double kDefaultCleanupTriggerFreeGb = 25;
constexpr double kDefaultCriticalFreeGb = 10;
constexpr double kDefaultRecordingMbps = 2.5;
constexpr double kMinimumRecordingMbps = 0.1;

// A `storage` setting as a number: JSON numbers and numeric texts count; anything else
// (missing, blank, junk) falls back to the default rather than stopping the recorder.
double storage_number(const Json& config, const char* key, double fallback) {
  const auto section = config.find("storage");
  if (section == config.end() || !section->is_object()) {
    return fallback;
  }
  const auto value = section->find(key);
  if (value == section->end()) {
    return fallback;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  if (value->is_string()) {
    const std::string trimmed = text::trim(value->get<std::string>());
    double parsed = 0;
    // The whole trimmed text has to be consumed: " 25 " gives 25, while "25GB" stops early and
    // takes the fallback. from_chars also ignores the locale, so the decimal sign is always a
    // point.
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    if (error == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty()) {
      return parsed;
    }
  }
  return fallback;
}

double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / GIB; }

}  // namespace

DiskUsage read_disk_usage(const fs::path& folder) {
  // This overload throws when the folder cannot be queried, so the folder must exist by now;
  // disk_status creates it first.
  const fs::space_info space = fs::space(folder);
  DiskUsage usage;
  usage.total_bytes = space.capacity;
  // Used counts every block in use, also those reserved for the administrator.
  usage.used_bytes = space.capacity - space.free;
  // Free space comes from the platform helper and not from space.free, so used and free need not
  // add up to the total.
  usage.free_bytes = platform::free_space_bytes(folder);
  return usage;
}

Json disk_status(const Json& config, const DiskUsageReader& read_usage) {
  const fs::path recordings = utils::get_project_paths(config).recordings;
  fs::create_directories(recordings);
  const DiskUsage usage = read_usage(recordings);

  const double warning = storage_number(config, "warning_free_gb", kDefaultWarningFreeGb);
  const double cleanup =
      storage_number(config, "cleanup_trigger_free_gb", kDefaultCleanupTriggerFreeGb);
  const double critical = storage_number(config, "critical_free_gb", kDefaultCriticalFreeGb);
  // The floor of 0.1 keeps a setting of 0 or below from reaching the division that yields the
  // hours.
  const double mbps =
      std::max(kMinimumRecordingMbps,
               storage_number(config, "estimated_recording_mbps", kDefaultRecordingMbps));

  const double free_gb = gigabytes(usage.free_bytes);
  std::string level = "ok";
  // Tested from the tightest threshold outwards, since a value below critical is normally below
  // the others too. With the defaults, 10 GB free is critical, 10.5 is cleanup, 30 is warning and
  // 41 is ok.
  if (free_gb <= critical) {
    level = "critical";
  } else if (free_gb <= cleanup) {
    level = "cleanup";
  } else if (free_gb <= warning) {
    level = "warning";
  }
  // Only the space above the critical line counts as recordable, and never less than 0. With
  // 9,000,000,000 spare bytes at 2.5 Mbps, 72,000,000,000 bits last 28,800 seconds, which is 8
  // hours.
  const double spare_bytes =
      std::max(0.0, static_cast<double>(usage.free_bytes) - critical * static_cast<double>(GIB));
  const double hours = spare_bytes * 8 / (mbps * 1'000'000) / 3600;

  Json status = Json::object();
  status["path"] = recordings.string();
  status["level"] = level;
  status["total_bytes"] = usage.total_bytes;
  status["used_bytes"] = usage.used_bytes;
  status["free_bytes"] = usage.free_bytes;
  status["total_gb"] = numbers::round_decimals(gigabytes(usage.total_bytes), 2);
  status["used_gb"] = numbers::round_decimals(gigabytes(usage.used_bytes), 2);
  // Rounded for display only; the level was judged on the exact value, so 10.004 GB shows as 10.0
  // and is still above a critical line of 10.
  status["free_gb"] = numbers::round_decimals(free_gb, 2);
  status["warning_free_gb"] = warning;
  status["cleanup_trigger_free_gb"] = cleanup;
  status["critical_free_gb"] = critical;
  status["estimated_recording_hours"] = numbers::round_decimals(hours, 1);
  // The strict comparison mirrors the `<=` of the critical level: at exactly the critical value
  // recording is refused.
  status["recording_allowed"] = free_gb > critical;
  return status;
}

Json log_disk_status(const Json& config, const logging::Logger& logger, std::string_view prefix,
                     const DiskUsageReader& read_usage) {
  Json status = disk_status(config, read_usage);
  const std::string line = fmt::format("{}：可用{:.2f}GB | 预计还能录{:.1f}小时", prefix,
                                       status["free_gb"].get<double>(),
                                       status["estimated_recording_hours"].get<double>());
  const std::string level = status["level"].get<std::string>();
  // The logger may be null; the status has been computed by then and is returned without a log
  // line.
  if (!logger) {
    return status;
  }
  // The finished line is passed as an argument and not as the format, so braces in the prefix are
  // not taken for placeholders.
  if (level == "critical") {
    logger->error("{} | 已低于安全录制线", line);
  } else if (level == "cleanup") {
    logger->warn("{} | 将优先清理已完成素材", line);
  } else if (level == "warning") {
    logger->warn("{}", line);
  } else {
    logger->info("{}", line);
  }
  return status;
}

}  // namespace vosketra::storage
